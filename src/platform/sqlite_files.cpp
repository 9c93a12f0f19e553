#include "platform/sqlite_files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sqlite3.h>

namespace wh::platform {

namespace {

constexpr int frame_header_size = 24;
// Bytes gathered before they are written regardless (31 frames of 4 KB pages): SQLite's own
// file writes at most 128 KB less one byte in a call, and cuts a longer write short.
constexpr std::size_t run_capacity = 128 * 1024 - 1;

// A log file as this layer holds it; SQLite's own file object follows it in the same block.
struct LogFile {
    sqlite3_file base{};
    sqlite3_file* real = nullptr;
    unsigned char* run = nullptr; // frames appended in order, not written yet
    sqlite3_int64 run_start = 0;
    std::size_t run_size = 0;
    unsigned char header[frame_header_size]{}; // a frame header waiting for its page
    sqlite3_int64 header_at = 0;
    bool holding_header = false;
    // Offset of the read just before, when the last call was a read: SQLite reads a frame
    // before it rewrites that frame's header in place, and such a header is written at once.
    sqlite3_int64 read_at = -1;

    const sqlite3_io_methods& methods() const { return *real->pMethods; }
};

constexpr std::size_t real_file_offset = (sizeof(LogFile) + alignof(std::max_align_t) - 1) /
                                         alignof(std::max_align_t) * alignof(std::max_align_t);

LogFile* log_of(sqlite3_file* file)
{
    return reinterpret_cast<LogFile*>(file);
}

// The commit frame's header carries the database size in pages after the commit (bytes 4 to
// 7, big-endian); every other frame's holds zero.
bool is_commit_header(const unsigned char* header)
{
    return (header[4] | header[5] | header[6] | header[7]) != 0;
}

int write_run(LogFile& log)
{
    if (log.run_size == 0)
        return SQLITE_OK;
    const auto size = static_cast<int>(log.run_size);
    log.run_size = 0;
    return log.methods().xWrite(log.real, log.run, size, log.run_start);
}

// Writes everything held, in file order: the run, then a header that waits after it.
int write_held(LogFile& log)
{
    int rc = write_run(log);
    if (log.holding_header) {
        log.holding_header = false;
        if (rc == SQLITE_OK)
            rc = log.methods().xWrite(log.real, log.header, frame_header_size, log.header_at);
    }
    return rc;
}

// Appends the held header and its page to the run; false when the frame does not fit in a run
// or the run cannot be had, and the caller writes it as it came.
bool append_frame(LogFile& log, const void* page, int amount, int& rc)
{
    const std::size_t frame = frame_header_size + static_cast<std::size_t>(amount);
    if (frame > run_capacity)
        return false;
    if (!log.run) {
        log.run = static_cast<unsigned char*>(std::malloc(run_capacity));
        if (!log.run)
            return false;
    }
    if (log.run_size > 0 &&
        (log.run_start + static_cast<sqlite3_int64>(log.run_size) != log.header_at ||
         log.run_size + frame > run_capacity)) {
        if (rc = write_run(log); rc != SQLITE_OK) {
            log.holding_header = false; // the frame fails with the run before it
            return true;
        }
    }
    if (log.run_size == 0)
        log.run_start = log.header_at;
    std::memcpy(log.run + log.run_size, log.header, frame_header_size);
    std::memcpy(log.run + log.run_size + frame_header_size, page, static_cast<std::size_t>(amount));
    log.run_size += frame;
    log.holding_header = false;
    // A commit reaches the kernel before SQLite goes on to publish it.
    rc = is_commit_header(log.header) ? write_run(log) : SQLITE_OK;
    return true;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    auto& log = *log_of(file);
    const sqlite3_int64 read_at = log.read_at;
    log.read_at = -1;
    if (log.holding_header && amount > frame_header_size &&
        offset == log.header_at + frame_header_size) {
        int rc = SQLITE_OK;
        if (append_frame(log, data, amount, rc))
            return rc;
    }
    if (amount == frame_header_size && offset != read_at) {
        // The next frame's header: the run stays, to take the frame once its page comes.
        if (log.holding_header) {
            if (int rc = write_held(log); rc != SQLITE_OK)
                return rc;
        }
        std::memcpy(log.header, data, frame_header_size);
        log.header_at = offset;
        log.holding_header = true;
        return SQLITE_OK;
    }
    if (int rc = write_held(log); rc != SQLITE_OK)
        return rc;
    return log.methods().xWrite(log.real, data, amount, offset);
}

int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    auto& log = *log_of(file);
    if (int rc = write_held(log); rc != SQLITE_OK)
        return rc;
    log.read_at = offset;
    return log.methods().xRead(log.real, data, amount, offset);
}

int log_close(sqlite3_file* file)
{
    auto* log = log_of(file);
    int rc = write_held(*log);
    int closed = log->methods().xClose(log->real);
    std::free(log->run);
    log->~LogFile();
    return rc != SQLITE_OK ? rc : closed;
}

// Every other call writes what is held first, then does what SQLite's own file does.
template <auto Member, class... Args> int after_held(sqlite3_file* file, Args... args)
{
    auto& log = *log_of(file);
    log.read_at = -1;
    if (int rc = write_held(log); rc != SQLITE_OK)
        return rc;
    return (log.methods().*Member)(log.real, args...);
}

int log_sector_size(sqlite3_file* file)
{
    auto& log = *log_of(file);
    return log.methods().xSectorSize(log.real);
}

int log_device_characteristics(sqlite3_file* file)
{
    auto& log = *log_of(file);
    return log.methods().xDeviceCharacteristics(log.real);
}

int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** memory)
{
    auto& log = *log_of(file);
    if (log.methods().iVersion < 2)
        return SQLITE_IOERR_SHMMAP;
    return after_held<&sqlite3_io_methods::xShmMap>(file, region, size, extend, memory);
}

int log_shm_lock(sqlite3_file* file, int offset, int count, int flags)
{
    auto& log = *log_of(file);
    if (log.methods().iVersion < 2)
        return SQLITE_IOERR_SHMLOCK;
    return after_held<&sqlite3_io_methods::xShmLock>(file, offset, count, flags);
}

void log_shm_barrier(sqlite3_file* file)
{
    auto& log = *log_of(file);
    (void)write_held(log);
    if (log.methods().iVersion >= 2)
        log.methods().xShmBarrier(log.real);
}

int log_shm_unmap(sqlite3_file* file, int remove)
{
    auto& log = *log_of(file);
    if (log.methods().iVersion < 2)
        return SQLITE_OK;
    return after_held<&sqlite3_io_methods::xShmUnmap>(file, remove);
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page)
{
    auto& log = *log_of(file);
    *page = nullptr;
    if (log.methods().iVersion < 3)
        return SQLITE_OK;
    return after_held<&sqlite3_io_methods::xFetch>(file, offset, amount, page);
}

int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    auto& log = *log_of(file);
    if (log.methods().iVersion < 3)
        return SQLITE_OK;
    return after_held<&sqlite3_io_methods::xUnfetch>(file, offset, page);
}

const sqlite3_io_methods log_methods = {
    3,
    log_close,
    log_read,
    log_write,
    after_held<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    after_held<&sqlite3_io_methods::xSync, int>,
    after_held<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    after_held<&sqlite3_io_methods::xLock, int>,
    after_held<&sqlite3_io_methods::xUnlock, int>,
    after_held<&sqlite3_io_methods::xCheckReservedLock, int*>,
    after_held<&sqlite3_io_methods::xFileControl, int, void*>,
    log_sector_size,
    log_device_characteristics,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Databases, journals and temporary files open as SQLite's own files, in the same block.
int layer_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
               int* out_flags)
{
    sqlite3_vfs* real = real_vfs(vfs);
    if (!(flags & SQLITE_OPEN_WAL))
        return real->xOpen(real, name, file, flags, out_flags);
    auto* log = new (file) LogFile();
    log->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_file_offset);
    log->real->pMethods = nullptr;
    int rc = real->xOpen(real, name, log->real, flags, out_flags);
    if (rc != SQLITE_OK || !log->real->pMethods) {
        if (log->real->pMethods)
            log->real->pMethods->xClose(log->real);
        log->~LogFile();
        file->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    file->pMethods = &log_methods;
    return SQLITE_OK;
}

int layer_delete(sqlite3_vfs* vfs, const char* name, int sync_directory)
{
    return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_directory);
}

int layer_access(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, result);
}

int layer_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}

void* layer_dl_open(sqlite3_vfs* vfs, const char* name)
{
    return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}

void layer_dl_error(sqlite3_vfs* vfs, int size, char* message)
{
    real_vfs(vfs)->xDlError(real_vfs(vfs), size, message);
}

void (*layer_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}

void layer_dl_close(sqlite3_vfs* vfs, void* handle)
{
    real_vfs(vfs)->xDlClose(real_vfs(vfs), handle);
}

int layer_randomness(sqlite3_vfs* vfs, int size, char* out)
{
    return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out);
}

int layer_sleep(sqlite3_vfs* vfs, int microseconds)
{
    return real_vfs(vfs)->xSleep(real_vfs(vfs), microseconds);
}

int layer_current_time(sqlite3_vfs* vfs, double* now)
{
    return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), now);
}

int layer_last_error(sqlite3_vfs* vfs, int size, char* message)
{
    return real_vfs(vfs)->xGetLastError ? real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, message)
                                        : 0;
}

int layer_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    sqlite3_vfs* real = real_vfs(vfs);
    if (real->iVersion >= 2 && real->xCurrentTimeInt64)
        return real->xCurrentTimeInt64(real, now);
    double days = 0;
    int rc = real->xCurrentTime(real, &days);
    *now = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

int layer_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    sqlite3_vfs* real = real_vfs(vfs);
    return real->iVersion >= 3 && real->xSetSystemCall ? real->xSetSystemCall(real, name, call)
                                                       : SQLITE_NOTFOUND;
}

sqlite3_syscall_ptr layer_get_system_call(sqlite3_vfs* vfs, const char* name)
{
    sqlite3_vfs* real = real_vfs(vfs);
    return real->iVersion >= 3 && real->xGetSystemCall ? real->xGetSystemCall(real, name) : nullptr;
}

const char* layer_next_system_call(sqlite3_vfs* vfs, const char* name)
{
    sqlite3_vfs* real = real_vfs(vfs);
    return real->iVersion >= 3 && real->xNextSystemCall ? real->xNextSystemCall(real, name)
                                                        : nullptr;
}

constexpr const char* layer_name = "wrenhollow-framed-log";

} // namespace

const char* framed_log_vfs_name()
{
    static sqlite3_vfs layer{};
    static bool registered = false;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (!real)
            return;
        layer.iVersion = 3;
        layer.szOsFile = static_cast<int>(real_file_offset) + real->szOsFile;
        layer.mxPathname = real->mxPathname;
        layer.zName = layer_name;
        layer.pAppData = real;
        layer.xOpen = layer_open;
        layer.xDelete = layer_delete;
        layer.xAccess = layer_access;
        layer.xFullPathname = layer_full_pathname;
        layer.xDlOpen = layer_dl_open;
        layer.xDlError = layer_dl_error;
        layer.xDlSym = layer_dl_sym;
        layer.xDlClose = layer_dl_close;
        layer.xRandomness = layer_randomness;
        layer.xSleep = layer_sleep;
        layer.xCurrentTime = layer_current_time;
        layer.xGetLastError = layer_last_error;
        layer.xCurrentTimeInt64 = layer_current_time_int64;
        layer.xSetSystemCall = layer_set_system_call;
        layer.xGetSystemCall = layer_get_system_call;
        layer.xNextSystemCall = layer_next_system_call;
        registered = sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
    });
    return registered ? layer_name : nullptr;
}

} // namespace wh::platform
