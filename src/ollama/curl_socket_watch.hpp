#pragma once
// The watches of curl's descriptors on an event loop (internal to the engine client's connection pools,
// curl_pool.hpp).

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <curl/curl.h>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace ollama::client::detail {

namespace asio = boost::asio;

// The sockets opened for curl and not yet closed, of every pool (open_engine_sockets).
extern std::atomic<std::size_t> g_open_sockets;

// One descriptor of curl's, watched for curl: a socket the client opened for it, or a descriptor curl
// made itself (the threaded resolver's wake-up pipe).
//
// curl's descriptor number is curl's alone: curl closes it, through the close-socket callback or, for a
// socket whose connect had not completed, by itself (libcurl 7.88 bypasses the callback there), and the
// system may hand the number out again at once, to anything in the process. So the watch is made on a
// duplicate of our own (`watch`), which only this entry closes; nothing done to the watch touches curl's
// number, and before the client acts on curl's number it checks that the number still refers to the
// descriptor watched (the same device and inode), since curl may have closed it meanwhile.
struct SocketEntry {
  curl_socket_t fd = CURL_SOCKET_BAD;  // curl's number
  dev_t dev = 0;                       // what curl's number referred to when the watch was made
  ino_t ino = 0;
  std::optional<asio::posix::stream_descriptor> watch;  // our duplicate
  bool opened_for_curl = false;  // made by open_socket (counted in open_engine_sockets)
  int want = 0;
  bool read_pending = false;
  bool write_pending = false;
  bool closed = false;  // retired: the watch is closed, nothing more is done for this entry

  // Whether curl's number still refers to the descriptor this entry watches.
  bool current() const {
    struct stat st {};
    return !closed && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  template <class Handler>
  void async_wait(bool read, Handler&& h) {
    watch->async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                      std::forward<Handler>(h));
  }
};

// Makes the entry for curl's descriptor `fd`: records what it refers to and duplicates it for the watch.
std::shared_ptr<SocketEntry> make_entry(curl_socket_t fd, bool opened_for_curl, asio::io_context& io);

// Ends the entry's watch (closes our duplicate, never curl's number). Once per entry.
void retire(SocketEntry& entry);

}  // namespace ollama::client::detail
