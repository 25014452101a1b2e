// The connection interface the hub's writer drives. Only the endpoint and the hub's own
// .cc files include this; producers see just the forward declaration in hub.h.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HUB_CONN_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HUB_CONN_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tallowmarch::hub {

// One dashboard connection. Every member runs on executor(), which must be serial (a
// strand): the hub posts its queue updates there and runs the writer there, and the
// connection's own reader shares it, so no connection state needs a lock.
class Conn {
 public:
  virtual ~Conn() = default;

  // The strand of this connection. Constant for the connection's life.
  virtual boost::asio::any_io_executor executor() = 0;

  // Writes msg as one complete text frame, with no time limit. The hub has at most one
  // WriteText outstanding per connection. Returns the error when the write fails.
  virtual boost::asio::awaitable<Status> WriteText(std::shared_ptr<const std::string> msg) = 0;

  // Writes msgs in order, each as one complete text frame, with no time limit; the hub's
  // writer hands over everything queued at once. The hub has at most one write (WriteText or
  // WriteTexts) outstanding per connection. Returns the first error; what follows it is not
  // written. A connection that can send several frames in one go overrides this; by default
  // it is WriteText for each message.
  virtual boost::asio::awaitable<Status> WriteTexts(
      std::vector<std::shared_ptr<const std::string>> msgs) {
    for (auto& msg : msgs) {
      Status written = co_await WriteText(std::move(msg));
      if (!written.ok()) co_return written;
    }
    co_return Status();
  }

  // Closes the network connection at once, without a close frame; pending reads and
  // writes then fail. Idempotent.
  virtual void Close() = 0;
};

}  // namespace tallowmarch::hub

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HUB_CONN_H_
