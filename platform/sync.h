// Making what was written durable. The syncs are batched: the writeback of each finished file
// is started as soon as it is closed, and one sync of the file system waits for all of them.
#pragma once

#include <string>

namespace platform {

// Starts writing the file's dirty pages to the disk without waiting for them. Best effort:
// where the system has no such call nothing happens, and the later sync does the work.
void StartWriteback(int fd);
// Waits until everything written to the file system that holds `path` (a directory) is on
// the disk: file data, names and links. One step.
bool SyncFileSystemOf(const std::string& path);
// Waits until the file's data and status are on the disk. One step.
bool SyncFile(int fd);
// Waits until the names in the directory `path` are on the disk. One step.
bool SyncDirectory(const std::string& path);
// Whether one sync of the file system that holds the folder `fd` puts its folders' entries on
// the disk as a sync of each folder would: true for those whose sync commits every change of
// names with the journal (ext2/3/4, which share one magic, XFS, Btrfs); false for any other
// (tmpfs, overlayfs whatever its upper layer, FUSE, vfat, exFAT, NFS, unknown ones), whose
// folders are synced one by one.
bool FileSystemSyncCoversFolders(int fd);

}  // namespace platform
