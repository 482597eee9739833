// A stand-in for the desktop's proxy resolver: a GIO GProxyResolver whose
// lookups answer a scripted list of proxies, or wait until the test lets
// them go, as a PAC or WPAD lookup that hangs does. It counts the lookups it
// was asked.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plexa::test {

class ProxyResolverDouble {
 public:
  ProxyResolverDouble() : resolver_(static_cast<GProxyResolver*>(g_object_new(type(), nullptr))) {
    reinterpret_cast<Instance*>(resolver_)->script = new std::shared_ptr<Script>(script_);
  }
  ~ProxyResolverDouble() {
    release();
    g_object_unref(resolver_);
  }
  ProxyResolverDouble(const ProxyResolverDouble&) = delete;
  ProxyResolverDouble& operator=(const ProxyResolverDouble&) = delete;

  // The resolver, with a reference of its own for the caller's lifetime.
  std::shared_ptr<GProxyResolver> resolver() const {
    return std::shared_ptr<GProxyResolver>(static_cast<GProxyResolver*>(g_object_ref(resolver_)), g_object_unref);
  }

  // What each lookup answers from now on (GIO's proxy URIs, best first).
  void answer(std::vector<std::string> proxies) {
    std::lock_guard lock(script_->mutex);
    script_->answers = std::move(proxies);
  }
  // Lookups wait from now on, until release().
  void hold() {
    std::lock_guard lock(script_->mutex);
    script_->holding = true;
  }
  void release() {
    {
      std::lock_guard lock(script_->mutex);
      script_->holding = false;
    }
    script_->changed.notify_all();
  }
  // Lookups asked so far, and those waiting now.
  int lookups() const {
    std::lock_guard lock(script_->mutex);
    return script_->lookups;
  }
  int waiting() const {
    std::lock_guard lock(script_->mutex);
    return script_->waiting;
  }

 private:
  struct Script {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers{"direct://"};
    bool holding = false;
    int lookups = 0;
    int waiting = 0;
  };
  struct Instance {
    GObject parent;
    std::shared_ptr<Script>* script;
  };

  static gchar** lookup(GProxyResolver* resolver, const gchar*, GCancellable*, GError**) {
    Script& script = **reinterpret_cast<Instance*>(resolver)->script;
    std::unique_lock lock(script.mutex);
    ++script.lookups;
    ++script.waiting;
    script.changed.wait(lock, [&] { return !script.holding; });
    --script.waiting;
    gchar** proxies = g_new0(gchar*, script.answers.size() + 1);
    for (std::size_t i = 0; i < script.answers.size(); ++i) proxies[i] = g_strdup(script.answers[i].c_str());
    return proxies;
  }
  static void lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                           GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    g_task_set_task_data(task, g_strdup(uri), g_free);
    g_task_run_in_thread(task, [](GTask* running, gpointer source, gpointer uri, GCancellable* cancel) {
      g_task_return_pointer(running, lookup(G_PROXY_RESOLVER(source), static_cast<gchar*>(uri), cancel, nullptr),
                            reinterpret_cast<GDestroyNotify>(g_strfreev));
    });
    g_object_unref(task);
  }
  static gchar** lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
  }

  static GType type() {
    static const GType registered = [] {
      GTypeInfo info{};
      info.class_size = sizeof(GObjectClass);
      info.class_init = [](gpointer klass, gpointer) {
        G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
          delete reinterpret_cast<Instance*>(object)->script;
          G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
        };
      };
      info.instance_size = sizeof(Instance);
      const GType made = g_type_register_static(G_TYPE_OBJECT, "PlexaTestProxyResolver", &info, GTypeFlags(0));
      GInterfaceInfo resolver{};
      resolver.interface_init = [](gpointer iface, gpointer) {
        auto* table = static_cast<GProxyResolverInterface*>(iface);
        table->is_supported = [](GProxyResolver*) -> gboolean { return TRUE; };
        table->lookup = lookup;
        table->lookup_async = lookup_async;
        table->lookup_finish = lookup_finish;
      };
      g_type_add_interface_static(made, G_TYPE_PROXY_RESOLVER, &resolver);
      return made;
    }();
    return registered;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  GProxyResolver* resolver_;
};

}  // namespace plexa::test
