#pragma once
// The bytes of one file for one answer: exactly the size found for the file
// when its answer began, from its start.
//
// A small file is read in one read loop into the buffer that its thread
// keeps from one answer to the next (below), so that the bytes are a copy
// that nothing can change any more. A larger one is not read at once: its
// bytes are a read-only shared mapping of the opened file, exactly its size,
// made of the page cache's own pages, which costs no anonymous memory; and
// copies of them can be read piece by piece into the kept buffer
// (copy_piece), one piece at a time.
//
// The kept buffer: each thread's is taken from the heap at its first read,
// grown to the largest file it has read since, up to `kept_bytes`, and given
// back when the thread ends. Its pages stay the thread's, so that reading a
// file touches no new memory, and no mapping is made and removed to copy
// it, with the faults that fill a mapping and the flush of the other
// processors' address translations that its removal costs. Contents made
// while the thread's buffer is held by other contents, and a file read whole
// because it could not be mapped, take a buffer of their own, freed with
// them.
//
// A mapping can lose its pages while it is held: when the file shrinks, the
// part past its new end is taken away. Touching such a part from user space
// raises SIGBUS; a system call that reads it fails with EFAULT instead. So
// the bytes of a mapped contents are only ever handed to system calls (the
// trace's writev, the socket's writes): they are never copied, compared or
// looked at in user space. Whether they are all still there is asked of the
// file with check_whole(). A piece is read from the file itself, and a file
// that ends before the piece does is an error.
//
// A file whose file system refuses to map it (sysfs, some FUSE file systems)
// is read into a buffer of its own, whatever its size.
//
// Lifetime: the contents keep the descriptor they were made from (not its
// ownership) for check_whole() and copy_piece(); the caller keeps the file
// open until the contents are destroyed. Destruction gives the kept buffer
// back to its thread, and other memory back to the system: a buffer of their
// own is freed, the mapping unmapped. Contents live and die on one thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quarrow {

class file_contents {
 public:
  // The most that a thread's kept buffer holds, and so the most bytes of
  // one piece.
  static constexpr std::size_t kept_bytes = std::size_t{1} << 20;
  // Files of this size and more are mapped; smaller ones are read whole.
  static constexpr std::size_t default_mapped_from = kept_bytes;

  // Takes the first `size` bytes of the open regular file `file`, mapped
  // when `size` is at least `mapped_from` and the file can be mapped;
  // whatever the file has grown by since its size was taken is left out.
  // Raises file_error (naming `path`) when the file now holds fewer bytes, or
  // when it cannot be read.
  file_contents(int file, std::size_t size, std::string path,
                std::size_t mapped_from = default_mapped_from);
  ~file_contents() = default;
  file_contents(const file_contents&) = delete;
  file_contents& operator=(const file_contents&) = delete;

  // The bytes. When mapped(), for system calls only (see above).
  [[nodiscard]] std::string_view bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool mapped() const noexcept { return mapping_ != nullptr; }

  // Raises file_error when the file no longer holds all of the bytes, so that
  // what was written from a mapping since may have missed some of them; its
  // message names the step `during` which that was found. A copy is always
  // whole.
  void check_whole(std::string_view during = "map") const;

  // The bytes from `offset` on, as many as one piece holds (kept_bytes, or
  // fewer at the end), copied from the file: a copy that nothing can change
  // any more, valid until the next piece or the end of the contents. For
  // read contents it is simply their bytes from `offset`. Raises file_error
  // when the file ends before the piece does.
  [[nodiscard]] std::string_view copy_piece(std::size_t offset);

 private:
  // The thread's kept buffer while these contents hold it.
  class kept_lease {
   public:
    kept_lease() noexcept = default;
    ~kept_lease();
    kept_lease(const kept_lease&) = delete;
    kept_lease& operator=(const kept_lease&) = delete;
    // The kept buffer, grown to `size` bytes; nullptr when another holds it
    // or `size` is more than it keeps.
    char* take(std::size_t size);

   private:
    bool held_ = false;
  };

  // A member that unmaps, so that a check failed in the constructor gives
  // the mapping back as well.
  struct unmap {
    std::size_t size;
    void operator()(void* area) const noexcept;
  };

  // Maps the file; false when its file system refuses.
  bool map();
  void read_whole();
  // A buffer of `size` bytes: the kept one, or one of their own.
  char* buffer_for(std::size_t size);

  int file_;
  std::size_t size_;
  std::string path_;
  kept_lease kept_;
  std::unique_ptr<char[]> heap_;  // only where the kept buffer cannot serve
  std::unique_ptr<void, unmap> mapping_;
  const char* data_ = nullptr;
  char* pieces_ = nullptr;  // where the pieces of mapped contents are copied
};

}  // namespace quarrow
