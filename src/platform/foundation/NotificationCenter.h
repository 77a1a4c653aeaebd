#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvalis {

class RunLoop;

struct Notification {
  std::string name;
  std::shared_ptr<void> object;
  std::map<std::string, std::any> userInfo;
};

// The process's local notification centre. Any thread.
class NotificationCenter final {
 public:
  using Handler = std::function<void(const Notification&)>;
  using Token = uint64_t;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& defaultCenter();

  // An empty name observes every name; a null object every sender. Without a
  // loop the handler runs on the posting thread, inside postNotification;
  // with one, it is posted there.
  Token addObserver(std::string name, const void* object, RunLoop* loop, Handler handler);
  void removeObserver(Token token);
  void postNotification(const Notification& notification);

 private:
  struct Observer {
    Token token;
    std::string name;
    const void* object;
    RunLoop* loop;
    std::shared_ptr<Handler> handler;
  };
  std::mutex lock_;
  std::vector<Observer> observers_;
  Token nextToken_ = 1;
};

}  // namespace orvalis
