#include "support/byte_channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/file.h"

namespace korvane {

void FileOnlySink::write(std::string_view bytes) {
  if (fd_ < 0 || error_ != 0) return;
  error_ = pwrite_all_or_errno(fd_, bytes, offset_);
  offset_ += bytes.size();
}

void FileOnlySink::start_file(int fd) {
  fd_ = fd;
  offset_ = 0;
  error_ = 0;
}

Status FileOnlySink::end_file() {
  fd_ = -1;
  const int code = std::exchange(error_, 0);
  if (code == 0) return {};
  return write_error(code);
}

void ByteChannel::write(std::string_view bytes) {
  // Each piece is copied into a room of the buffer being filled: unlocked, so that lending
  // and collecting never wait for the copy.
  while (!bytes.empty()) {
    const std::span<char> to = room(bytes.size());
    if (to.empty()) {
      write_unread(bytes);  // the reading has stopped
      return;
    }
    std::memcpy(to.data(), bytes.data(), to.size());
    commit(to.size());
    bytes.remove_prefix(to.size());
  }
}

std::span<char> ByteChannel::room(size_t max) {
  std::unique_lock lock(mutex_);
  lent_.wait(lock, [&] { return stopped_ || filling_ < loans_.size(); });
  if (stopped_) return {};
  Loan& loan = loans_[filling_];
  copying_ = true;
  return {loan.data + loan.filled, std::min(max, loan.size - loan.filled)};
}

void ByteChannel::commit(size_t n) {
  std::lock_guard lock(mutex_);
  if (!copying_) return;  // the room was empty
  copying_ = false;
  // stop_reading() keeps the buffers until the room is given back.
  Loan& loan = loans_[filling_];
  loan.filled += n;
  sent_ += n;
  if (stopped_) {
    filled_.notify_all();  // stop_reading() waits for the room, and writes its bytes to the file
    return;
  }
  // Only a full buffer can end a wait in collect().
  if (loan.filled == loan.size) {
    ++filling_;
    filled_.notify_all();
  }
}

void ByteChannel::start_file(int fd) {
  std::lock_guard lock(mutex_);
  file_ = fd;
}

Status ByteChannel::end_file() {
  std::unique_lock lock(mutex_);
  write_all_to_file(lock);
  file_ = -1;
  const int code = std::exchange(file_error_, 0);
  lock.unlock();
  if (code == 0) return {};
  return write_error(code);
}

void ByteChannel::write_unread(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  const int fd = file_;
  const uint64_t offset = sent_;
  sent_ += bytes.size();
  if (fd < 0) return;  // no file: no one takes these bytes
  lock.unlock();
  // Only the producer sends, so nothing else writes here; the consumers' writes, if any are
  // left, are of bytes before these.
  const int code = pwrite_all_or_errno(fd, bytes, offset);
  lock.lock();
  if (file_error_ == 0) file_error_ = code;
}

void ByteChannel::write_to_file(std::unique_lock<std::mutex>& lock, uint64_t ticket) {
  Loan& loan = loans_[ticket - first_ticket_];
  if (file_ < 0 || loan.written || loan.writing || loan.filled == 0) return;
  loan.writing = true;
  const std::string_view bytes(loan.data, loan.filled);
  const uint64_t offset = loan.offset;
  const int fd = file_;
  lock.unlock();
  // Nothing here may throw: stop_reading() writes from destructors, memory may have run out.
  const int code = pwrite_all_or_errno(fd, bytes, offset);
  lock.lock();
  // No one removes a loan while it is being written.
  Loan& done = loans_[ticket - first_ticket_];
  done.writing = false;
  done.written = true;
  if (file_error_ == 0) file_error_ = code;
  filled_.notify_all();
}

void ByteChannel::write_all_to_file(std::unique_lock<std::mutex>& lock) {
  // Consumers may collect (and so remove) loans at the front meanwhile: those are written.
  for (uint64_t ticket = first_ticket_;; ++ticket) {
    ticket = std::max(ticket, first_ticket_);
    if (ticket - first_ticket_ >= loans_.size()) break;
    write_to_file(lock, ticket);
  }
  filled_.wait(lock, [&] {
    return std::none_of(loans_.begin(), loans_.end(), [](const Loan& l) { return l.writing; });
  });
}

void ByteChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  filled_.notify_all();
}

void ByteChannel::fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  filled_.notify_all();
}

uint64_t ByteChannel::lend(char* data, size_t size) {
  std::lock_guard lock(mutex_);
  loans_.push_back(Loan{data, size, lent_bytes_});
  lent_bytes_ += size;
  lent_.notify_one();  // the one producer
  return first_ticket_ + loans_.size() - 1;
}

Result<size_t> ByteChannel::collect(uint64_t ticket) {
  std::unique_lock lock(mutex_);
  filled_.wait(lock,
               [&] { return failed_ || stopped_ || closed_ || ticket - first_ticket_ < filling_; });
  if (failed_) return Error("the data ended early: the stage producing it failed");
  if (stopped_) return size_t{0};
  // The bytes are in the file before they are read: written here, or by the thread that is
  // writing them (once the reading has stopped, the loans may be gone).
  write_to_file(lock, ticket);
  filled_.wait(lock, [&] { return stopped_ || !loans_[ticket - first_ticket_].writing; });
  if (stopped_) return size_t{0};
  Loan& loan = loans_[ticket - first_ticket_];
  const size_t n = loan.filled;
  loan.size = 0;  // collected: a closed channel fills nothing more
  // Collected buffers leave from the front, in order.
  while (!loans_.empty() && loans_.front().size == 0) {
    loans_.pop_front();
    ++first_ticket_;
    if (filling_ > 0) --filling_;
  }
  return n;
}

Result<size_t> ByteChannel::read(char* data, size_t size) { return collect(lend(data, size)); }

void ByteChannel::stop_reading() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  lent_.notify_all();
  filled_.notify_all();
  filled_.wait(lock, [&] { return !copying_; });
  // The buffers go back to the consumer: whatever of them the file lacks is written first.
  write_all_to_file(lock);
  first_ticket_ += loans_.size();
  loans_.clear();
  filling_ = 0;
}

LendingReader::LendingReader(ByteChannel& channel, size_t buffer_bytes, size_t buffers)
    : channel_(channel), buffer_bytes_(buffer_bytes), storage_(buffer_bytes * buffers) {
  try {
    for (size_t i = 0; i < buffers; ++i) lend(i);
  } catch (...) {
    // No destructor runs: the buffers lent so far must be taken back here, before they go.
    channel_.stop_reading();
    throw;
  }
}

Result<size_t> LendingReader::read(char* data, size_t size) {
  while (pos_ == end_) {
    if (ended_) return size_t{0};
    if (current_) lend(*current_);  // read to its end: lent again, behind the others
    const auto [ticket, index] = lent_.front();
    lent_.pop_front();
    auto got = channel_.collect(ticket);
    if (!got) return std::move(got).error();
    current_ = index;
    pos_ = 0;
    end_ = *got;
    ended_ = *got < buffer_bytes_;
  }
  const size_t n = std::min(size, end_ - pos_);
  std::memcpy(data, storage_.data() + *current_ * buffer_bytes_ + pos_, n);
  pos_ += n;
  return n;
}

void LendingReader::lend(size_t index) {
  lent_.emplace_back(channel_.lend(storage_.data() + index * buffer_bytes_, buffer_bytes_), index);
}

}  // namespace korvane
