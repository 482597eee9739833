// A child webview as a backend implements it: virtual operations run on the
// main thread only, while the view is open.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/child_webview.hpp"

namespace plexa::fw {

class AppCore;
class WindowImpl;

class ChildWebviewImpl {
 public:
  ChildWebviewImpl(std::string label, std::weak_ptr<AppCore> core) : label_(std::move(label)), core_(std::move(core)) {}
  virtual ~ChildWebviewImpl() = default;

  const std::string& label() const { return label_; }
  std::shared_ptr<AppCore> core() const { return core_.lock(); }
  bool closed() const { return closed_; }
  void mark_closed() { closed_ = true; }

  virtual void set_bounds(PhysicalPosition position, PhysicalSize size) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual std::string url() = 0;
  virtual void close() = 0;
  virtual void eval(const std::string& script, std::size_t max_length,
                    std::function<void(std::expected<std::string, std::string>)> done) = 0;
  virtual void web_process_id(WebProcessIdCallback done) = 0;

 private:
  std::string label_;
  std::weak_ptr<AppCore> core_;
  std::atomic<bool> closed_{false};
};

// The backend's view went away with its parent window: it is closed and
// forgotten (main thread).
void child_webview_gone(const std::shared_ptr<ChildWebviewImpl>& impl);

// What a backend that has child webviews builds them with (main thread).
class ChildWebviewFactory {
 public:
  virtual ~ChildWebviewFactory() = default;
  virtual std::expected<std::shared_ptr<ChildWebviewImpl>, std::string> create_child_webview(
      const ChildWebviewSettings& settings, const std::shared_ptr<WindowImpl>& parent,
      std::weak_ptr<AppCore> core) = 0;
};

}  // namespace plexa::fw
