#pragma once
// The decoder helper's confinement, entered once its codecs are loaded.

namespace decoding {

// Caps the helper's address space, so that a picture that gets past every
// limit of our own still cannot take the machine's memory.
void limitMemory();
// From here on the process can read and write the descriptors it has, make
// memfds and threads, and nothing else: no opening files, no sockets, no
// programs. Exits the process if the filter cannot be loaded.
void enterSandbox();

} // namespace decoding
