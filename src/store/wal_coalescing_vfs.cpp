#include "store/wal_coalescing_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace kw::store {

namespace {

// A log frame starts with a 24-byte header; bytes 4 to 7 hold the database size after the
// commit in commit frames and zero in all others. Nothing else is written in 24 bytes.
constexpr int kFrameHeaderSize = 24;
// Gathered bytes beyond this are written at once (a large transaction, or pages spilled
// before its commit), so the buffer stays small.
constexpr size_t kMaxGathered = 4 << 20;
// The default layer writes at most 128 KiB less one byte per call (it masks larger sizes).
constexpr size_t kMaxWrite = 120 << 10;

sqlite3_vfs* base_vfs() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }

// SQLite allocates the layer's szOsFile bytes and hands them over uninitialised; the
// default layer's own file object follows this one.
struct CoalescingFile {
    sqlite3_file base;
    sqlite3_file* real;
    // Only for the write-ahead log: bytes not yet written, which belong at `start`.
    std::vector<char>* gathered;
    sqlite3_int64 start;
    bool commit_page_next;
};

constexpr size_t kRealOffset = (sizeof(CoalescingFile) + 7) & ~size_t{7};

CoalescingFile* self(sqlite3_file* f) { return reinterpret_cast<CoalescingFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

int write_gathered(CoalescingFile* f) {
    if (!f->gathered || f->gathered->empty()) return SQLITE_OK;
    std::vector<char>& g = *f->gathered;
    int rc = SQLITE_OK;
    for (size_t done = 0; done < g.size() && rc == SQLITE_OK; done += kMaxWrite) {
        const size_t n = std::min(kMaxWrite, g.size() - done);
        rc = f->real->pMethods->xWrite(f->real, g.data() + done, static_cast<int>(n),
                                       f->start + static_cast<sqlite3_int64>(done));
    }
    // Written or failed, the bytes are done with: after a failure SQLite abandons the
    // transaction and writes its frames again.
    g.clear();
    f->commit_page_next = false;
    if (g.capacity() > kMaxGathered) std::vector<char>().swap(g);
    return rc;
}

int file_close(sqlite3_file* f) {
    CoalescingFile* cf = self(f);
    int rc = write_gathered(cf);
    int closed = cf->real->pMethods->xClose(cf->real);
    delete cf->gathered;
    cf->gathered = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int file_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    if (int rc = write_gathered(self(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}

int file_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    CoalescingFile* cf = self(f);
    if (!cf->gathered) return cf->real->pMethods->xWrite(cf->real, buf, amount, offset);
    std::vector<char>& g = *cf->gathered;
    if (!g.empty() && offset != cf->start + static_cast<sqlite3_int64>(g.size())) {
        // A write elsewhere (a frame rewritten in place): what is gathered goes first, so
        // the later bytes land last.
        if (int rc = write_gathered(cf); rc != SQLITE_OK) return rc;
    }
    if (g.empty()) cf->start = offset;
    const char* bytes = static_cast<const char*>(buf);
    g.insert(g.end(), bytes, bytes + amount);
    const bool commit_page = cf->commit_page_next;
    cf->commit_page_next = amount == kFrameHeaderSize && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    if (commit_page || g.size() >= kMaxGathered) return write_gathered(cf);
    return SQLITE_OK;
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int rc = write_gathered(self(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xTruncate(real(f), size);
}

int file_sync(sqlite3_file* f, int flags) {
    if (int rc = write_gathered(self(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xSync(real(f), flags);
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (int rc = write_gathered(self(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xFileSize(real(f), size);
}

int file_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int file_check_reserved_lock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int file_control(sqlite3_file* f, int op, void* arg) {
    if (int rc = write_gathered(self(f)); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int file_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int file_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    const sqlite3_io_methods* m = real(f)->pMethods;
    if (m->iVersion < 2 || !m->xShmMap) return SQLITE_IOERR_SHMMAP;
    return m->xShmMap(real(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    const sqlite3_io_methods* m = real(f)->pMethods;
    if (m->iVersion < 2 || !m->xShmLock) return SQLITE_IOERR_SHMLOCK;
    return m->xShmLock(real(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
    const sqlite3_io_methods* m = real(f)->pMethods;
    if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real(f));
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) {
    const sqlite3_io_methods* m = real(f)->pMethods;
    if (m->iVersion < 2 || !m->xShmUnmap) return SQLITE_OK;
    return m->xShmUnmap(real(f), delete_flag);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    const sqlite3_io_methods* m = real(f)->pMethods;
    *out = nullptr;
    if (m->iVersion < 3 || !m->xFetch) return SQLITE_OK;  // SQLite reads instead
    if (int rc = write_gathered(self(f)); rc != SQLITE_OK) return rc;
    return m->xFetch(real(f), offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    const sqlite3_io_methods* m = real(f)->pMethods;
    if (m->iVersion < 3 || !m->xUnfetch) return SQLITE_OK;
    return m->xUnfetch(real(f), offset, p);
}

const sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

sqlite3_vfs* inner(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    CoalescingFile* cf = self(file);
    cf->base.pMethods = nullptr;
    cf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    cf->real->pMethods = nullptr;
    cf->gathered = nullptr;
    cf->start = 0;
    cf->commit_page_next = false;
    int rc = inner(vfs)->xOpen(inner(vfs), name, cf->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // SQLite closes only what this layer hands back, and it hands back nothing.
        if (cf->real->pMethods) cf->real->pMethods->xClose(cf->real);
        return rc;
    }
    if (flags & SQLITE_OPEN_WAL) cf->gathered = new std::vector<char>();
    cf->base.pMethods = &kFileMethods;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return inner(vfs)->xDelete(inner(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return inner(vfs)->xAccess(inner(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return inner(vfs)->xFullPathname(inner(vfs), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return inner(vfs)->xDlOpen(inner(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int n, char* out) { inner(vfs)->xDlError(inner(vfs), n, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* lib, const char* sym))(void) {
    return inner(vfs)->xDlSym(inner(vfs), lib, sym);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* lib) { inner(vfs)->xDlClose(inner(vfs), lib); }
int vfs_randomness(sqlite3_vfs* vfs, int n, char* out) { return inner(vfs)->xRandomness(inner(vfs), n, out); }
int vfs_sleep(sqlite3_vfs* vfs, int micros) { return inner(vfs)->xSleep(inner(vfs), micros); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return inner(vfs)->xCurrentTime(inner(vfs), out); }
int vfs_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
    return inner(vfs)->xGetLastError(inner(vfs), n, out);
}
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return inner(vfs)->xCurrentTimeInt64(inner(vfs), out);
}

}  // namespace

const char* wal_coalescing_vfs() {
    static sqlite3_vfs vfs;
    static const char* name = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* base = base_vfs();
        // The forwarders below cover the second version of the interface; the third only
        // adds the test hooks for replacing system calls.
        if (!base || base->iVersion < 2) return;
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = "kw-wal-coalescing";
        vfs.pAppData = base;
        vfs.xOpen = vfs_open;
        vfs.xDelete = vfs_delete;
        vfs.xAccess = vfs_access;
        vfs.xFullPathname = vfs_full_pathname;
        vfs.xDlOpen = vfs_dl_open;
        vfs.xDlError = vfs_dl_error;
        vfs.xDlSym = vfs_dl_sym;
        vfs.xDlClose = vfs_dl_close;
        vfs.xRandomness = vfs_randomness;
        vfs.xSleep = vfs_sleep;
        vfs.xCurrentTime = vfs_current_time;
        vfs.xGetLastError = vfs_get_last_error;
        vfs.xCurrentTimeInt64 = vfs_current_time_int64;
        if (sqlite3_vfs_register(&vfs, 0) == SQLITE_OK) name = vfs.zName;
    });
    return name;
}

}  // namespace kw::store
