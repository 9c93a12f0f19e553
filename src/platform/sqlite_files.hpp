#pragma once
// The file layer every database connection of the program opens its files through: SQLite's
// own, except that a write-ahead log's frames reach the kernel a run at a time. SQLite writes
// each frame as two writes, its 24-byte header and then its page; on this kind of machine the
// calls cost more than the bytes, and filing a batch of mail spent a fifth of its time entering
// and leaving the kernel for them.
//
// Frames appended one after the other are gathered and written together. The run goes out
// with the page of a commit frame (the header of the last frame of a transaction carries the
// database size), so a commit has reached the kernel when SQLite publishes it to the other
// connections, and a write error is still answered to SQLite's own write call. Any other use
// of the file (a read, a write elsewhere, a sync, a size query, a lock, closing it) writes the
// run first. Frames of a transaction not yet committed may wait in the run: no other
// connection reads them, and the writer itself reads through the file.

namespace wh::platform {

// The name to open connections with; registers the layer the first time. Null when SQLite has
// no default file layer to build on, so connections keep SQLite's own.
const char* framed_log_vfs_name();

} // namespace wh::platform
