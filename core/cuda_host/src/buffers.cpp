/*
 * Maps an inaccessible address range with one guard page at either end of the data, then grants
 * read and write access to just the pages a window touches.
 */
#include "halvern/cuda_host/buffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace halvern::cuda_host {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
std::size_t round_up(std::size_t n, std::size_t page) { return (n + page - 1) / page * page; }

}  // namespace

GuardedRegion::GuardedRegion(std::size_t bytes, Align align, bool reserve_only) : bytes_(bytes) {
  const std::size_t page = page_size();
  const std::size_t data_pages = round_up(bytes == 0 ? 1 : bytes, page);
  mapped_ = data_pages + 2 * page;
  void* p = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap of " + std::to_string(mapped_) + " bytes failed");
  base_ = static_cast<unsigned char*>(p);
  unsigned char* first_page = base_ + page;
  // With kEnd, 100 bytes on 4096-byte pages start at offset 3996 of the single data page, so the
  // byte after the last is the first of the guard page.
  data_ = align == Align::kStart ? first_page : first_page + data_pages - bytes;
  if (!reserve_only && bytes > 0) open(0, bytes);
}

GuardedRegion::~GuardedRegion() {
  if (base_ != nullptr) munmap(base_, mapped_);
}

void GuardedRegion::open(std::size_t offset, std::size_t length) {
  if (length == 0) return;
  if (offset + length > bytes_) throw std::out_of_range("window beyond the buffer");
  const std::size_t page = page_size();
  // mprotect works on whole pages, so lo rounds down and hi rounds up; this also opens bytes
  // beside the window that share its pages.
  const auto lo = reinterpret_cast<std::uintptr_t>(data_ + offset) / page * page;
  const auto hi = round_up(reinterpret_cast<std::uintptr_t>(data_ + offset + length), page);
  if (mprotect(reinterpret_cast<void*>(lo), hi - lo, PROT_READ | PROT_WRITE) != 0) {
    throw std::runtime_error("mprotect failed");
  }
}

}  // namespace halvern::cuda_host
