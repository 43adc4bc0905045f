/*
 * Starts and ends the watch of one curl descriptor: make_entry records its device and inode and
 * gives a close-on-exec duplicate to an asio descriptor, and retire closes that duplicate once;
 * both keep g_open_sockets counted.
 */
#include "ollama/curl_socket_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ollama::client::detail {

std::atomic<std::size_t> g_open_sockets{0};

std::shared_ptr<SocketEntry> make_entry(curl_socket_t fd, bool opened_for_curl, asio::io_context& io) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  auto entry = std::make_shared<SocketEntry>();
  entry->fd = fd;
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  entry->opened_for_curl = opened_for_curl;
  entry->watch.emplace(io);
  boost::system::error_code ec;
  entry->watch->assign(dup, ec);
  if (ec) {
    ::close(dup);
    return nullptr;
  }
  // Counted only once every step has succeeded, so a failed entry never needs a matching decrement
  // in retire.
  if (opened_for_curl) ++g_open_sockets;
  return entry;
}

void retire(SocketEntry& entry) {
  if (entry.closed) return;
  entry.closed = true;
  entry.want = 0;
  boost::system::error_code ec;
  entry.watch->close(ec);
  if (entry.opened_for_curl) --g_open_sockets;
}

}  // namespace ollama::client::detail
