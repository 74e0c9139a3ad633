#pragma once
// The decoder helper's confinement, entered once its codecs are loaded.
#include <sys/types.h>

namespace decoding {

// First thing in main, while single-threaded: enters new user, mount, PID,
// network and IPC namespaces and starts the decoder inside them (this
// program again, marked by an argument), as a child of the viewer. Returns
// its process id, or 0 where the system refuses the namespaces: then this
// process decodes, under the filter alone.
pid_t startInNamespaces(char **argv);
// Whether this process is the one startInNamespaces() started.
bool insideNamespaces(int argc, char **argv);
// Inside the namespaces, once everything is loaded from the file system:
// an empty root in place of it, and no capability left.
void leaveFileSystem();
// Caps the helper's address space, so that a picture that gets past every
// limit of our own still cannot take the machine's memory, and its
// descriptors, file sizes and threads to what a decode needs (the threads
// of the helpers forked from the template, inside namespaces).
void limitResources(bool inside);
// From here on the process can read and write the descriptors it has, make
// memfds and threads, and nothing else: no opening files, no path, no
// sockets, no programs, no signal or limit of another process. Exits the
// process if the filter cannot be loaded.
void enterSandbox();

} // namespace decoding
