// Mmap dump: a `.rules` image restored once, directly into a shared mapping of
// the dump file, so that it is relocated for the address of that mapping; a
// worker later maps the file privately at the same address and uses the image
// in place, without reading, checking or relocating anything.
//
// The reader maps only a file whose size is exactly what its header claims
// (touching a mapped page past the end of a file is a SIGBUS), and only at the
// recorded address: anywhere else every stored address would be wrong.
#include "dumper/mmap_dump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dumper/image.h"

namespace {

constexpr uint64_t kDumpHeaderSize = sizeof(MmapDumpHeader);

MmapDumpHeader* header_of(void* image) {
  return reinterpret_cast<MmapDumpHeader*>(static_cast<unsigned char*>(image) - kDumpHeaderSize);
}

// The image must be an initialised region of exactly the image length, or a
// region walk through it would leave the mapping.
bool region_header_sound(const unsigned char* image, uint64_t len) {
  RegionHeader r;
  std::memcpy(&r, image, sizeof r);
  return r.algorithm == 0 && r.init_mark == kRegionInitMark && r.region_size == len;
}

bool read_header(int fd, MmapDumpHeader* h) {
  unsigned char* p = reinterpret_cast<unsigned char*>(h);
  size_t n = sizeof *h;
  off_t off = 0;
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    off += got;
  }
  return true;
}

}  // namespace

void* mmapdumpfile_calloc(size_t len, void* path) {
  const char* dumpfile = static_cast<const char*>(path);
  // The dump is written under a temporary name: never follow a link planted there.
  const int fd = ::open(dumpfile, O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    return nullptr;
  }
  if (len > static_cast<size_t>(INT64_MAX) - kDumpHeaderSize) {
    errno = EFBIG;
    std::perror("ftruncate()");
    ::close(fd);
    return nullptr;
  }
  const size_t total = len + kDumpHeaderSize;
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    std::perror("ftruncate()");
    ::close(fd);
    return nullptr;
  }
  // The image is written through the mapping: a page the file system cannot
  // back when it is first touched is a SIGBUS, not a failed write. Reserving
  // every block now turns a full disk into this ordinary failure.
  const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(total));
  if (reserved != 0) {
    errno = reserved;
    std::perror("posix_fallocate()");
    ::close(fd);
    return nullptr;
  }
  void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap()");
    ::close(fd);
    return nullptr;
  }
  ::close(fd);

  MmapDumpHeader h{};
  h.magic = kDumpMagic;
  h.image_crc = 0;  // set once the image is complete
  h.mapping_address = reinterpret_cast<uintptr_t>(map);
  h.header_size = kDumpHeaderSize;
  h.image_length = len;
  std::memcpy(map, &h, sizeof h);
  unsigned char* image = static_cast<unsigned char*>(map) + kDumpHeaderSize;
  // The file is not truncated on opening: clear whatever an older file left.
  std::memset(image, 0, len);
  return image;
}

void mmapdumpfile_free(void* image) {
  if (image == nullptr) return;
  MmapDumpHeader h;
  std::memcpy(&h, header_of(image), sizeof h);
  if (::munmap(header_of(image), h.header_size + h.image_length) != 0) std::perror("munmap()");
}

int brp_create_mmap_dump(const char* source, const char* target) {
  void* image = brp_restore_dump_ex(source, kImageKey, mmapdumpfile_calloc,
                                    const_cast<char*>(target), mmapdumpfile_free);
  if (image == nullptr) return -1;
  // The fd is gone; a synchronous msync writes the shared pages through to the
  // file, so success means the dump is on disk.
  MmapDumpHeader h;
  std::memcpy(&h, header_of(image), sizeof h);
  // The checksum covers the image exactly as a worker will map it. A CRC that
  // happens to be 0 reads as "no checksum"; one dump in 2^32 goes unchecked.
  h.image_crc = ovra_crc32(image, static_cast<int32_t>(h.image_length), 0);
  std::memcpy(header_of(image), &h, sizeof h);
  const int synced = ::msync(header_of(image), h.header_size + h.image_length, MS_SYNC);
  if (synced != 0) std::perror("msync()");
  mmapdumpfile_free(image);
  return synced == 0 ? 0 : -1;
}

int brp_mmap_dump_crc_state(const void* image) {
  MmapDumpHeader h;
  std::memcpy(&h, static_cast<const unsigned char*>(image) - kDumpHeaderSize, sizeof h);
  if (h.image_crc == 0) return 0;
  // The image length was bounded below 2^31 by the writer; a longer one
  // cannot be a dump the tool made.
  if (h.image_length >= (uint64_t{1} << 31)) return -1;
  return ovra_crc32(image, static_cast<int32_t>(h.image_length), 0) == h.image_crc ? 1 : -1;
}

int brp_mmap_dump_file_crc_state(const char* path) {
  // Without blocking: a FIFO in the file's place is refused below, not waited on.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  MmapDumpHeader h;
  struct stat st;
  int state = -1;
  if (read_header(fd, &h) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      h.header_size == kDumpHeaderSize && h.image_length < (uint64_t{1} << 31) &&
      static_cast<uint64_t>(st.st_size) == kDumpHeaderSize + h.image_length) {
    if (h.image_crc == 0) {
      state = 0;
    } else {
      unsigned char buffer[1 << 16];
      uint32_t crc = 0;
      uint64_t off = kDumpHeaderSize;
      const uint64_t end = kDumpHeaderSize + h.image_length;
      bool ok = true;
      while (ok && off < end) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, end - off));
        const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ok = false;
          break;
        }
        crc = ovra_crc32(buffer, static_cast<int32_t>(got), crc);
        off += static_cast<uint64_t>(got);
      }
      state = ok && crc == h.image_crc ? 1 : -1;
    }
  }
  ::close(fd);
  return state;
}

void* brp_restore_mmap_dump(const char* path, DumpRelease* release) {
  // Without blocking: a FIFO in the file's place is refused below, not waited on.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  MmapDumpHeader h;
  struct stat st;
  // Header checks, then the file must be exactly header + image long (and the
  // image at least a region header), so no mapped page lies past its end.
  if (!read_header(fd, &h) || h.magic != kDumpMagic || h.mapping_address == 0 ||
      h.header_size != kDumpHeaderSize || h.image_length < kRegionHeaderSize ||
      h.image_length > static_cast<uint64_t>(INT64_MAX) - kDumpHeaderSize ||
      ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != kDumpHeaderSize + h.image_length) {
    ::close(fd);
    return nullptr;
  }
  const size_t total = static_cast<size_t>(kDumpHeaderSize + h.image_length);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (h.mapping_address % page != 0) {  // no mapping can start there
    ::close(fd);
    return nullptr;
  }
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(h.mapping_address));
  // The address is asked for without replacing anything already mapped there.
  // A bare hint is not enough: for large file mappings the kernel may move even
  // a free hinted range to a huge-page boundary. An occupied range (EEXIST) is
  // an expected outcome, not an error to print. Kernels without the no-replace
  // flag take the address as a hint, which the check below covers.
  void* map = ::mmap(want, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
  if (map == MAP_FAILED) {
    if (errno != EEXIST) std::perror("mmap()");
    ::close(fd);
    return nullptr;
  }
  ::close(fd);
  // Mapped elsewhere, every stored address would be wrong. The release reads
  // the header from the mapping, so it must be the one checked.
  if (map != want || std::memcmp(map, &h, sizeof h) != 0 ||
      !region_header_sound(static_cast<unsigned char*>(map) + kDumpHeaderSize, h.image_length)) {
    ::munmap(map, total);
    return nullptr;
  }
  if (release != nullptr) *release = mmapdumpfile_free;
  return static_cast<unsigned char*>(map) + kDumpHeaderSize;
}
