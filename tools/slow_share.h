#pragma once
// A folder shown as a slow or hung share (fotra_slowfs over FUSE) at a
// mount point, for as long as the object lives. Tests and the benchmark
// use it; where FUSE cannot be used, mounted() is false and why() says why.
#include <QProcess>
#include <QString>

class TSlowShare {
public:
    // Shows `source` at `mountPoint` (an empty folder), answering each
    // listing after listMs and each look-up after lookupMs.
    TSlowShare(const QString &source, const QString &mountPoint, int listMs, int lookupMs);
    ~TSlowShare();
    TSlowShare(const TSlowShare &) = delete;
    TSlowShare &operator=(const TSlowShare &) = delete;

    bool mounted() const { return FMounted; }
    QString why() const { return FWhy; }
    // While held, listing a folder named hung* and looking up a file with
    // a part of its path named hung* never return.
    void hold(bool on);

private:
    QString FSource, FMountPoint;
    QProcess FProcess;
    bool FMounted = false;
    QString FWhy;
};
