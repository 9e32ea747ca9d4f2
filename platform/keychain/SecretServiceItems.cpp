#include "platform/keychain/SecretServiceItems.h"

// Item objects by their D-Bus path (secret-paths.h) are behind this switch.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/loop/SerialQueue.h"

namespace {

// An item that is gone. gnome-keyring answers a call on a deleted item's path
// with UnknownMethod ("No such secret item at path"); other services with
// NoSuchObject, which libsecret may already have mapped to its own code.
bool isNoSuchObject(const GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
    return true;
  }
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool match = name && std::strcmp(name, "org.freedesktop.Secret.Error.NoSuchObject") == 0;
  g_free(name);
  return match;
}

}  // namespace

namespace kiv {
namespace {

// Owning types for the GLib and libsecret handles used here.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using CancellablePtr = std::shared_ptr<GCancellable>;
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

constexpr std::int32_t codeTimedOut = G_IO_ERROR_TIMED_OUT;

SecretStatus failureOf(const ErrorPtr& error) {
  if (!error) return SecretStatus::failure(SECRET_ERROR_PROTOCOL, {});
  return SecretStatus::failure(error->code, error->message ? error->message : "");
}

// The worker thread's side: the schema and the connection.
struct Worker {
  Worker(std::string name, std::string itemLabel)
      : schemaName(std::move(name)), label(std::move(itemLabel)) {
    schema.name = schemaName.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  // Guarded by `mutex`: set by the loop when the port goes, read by the worker.
  std::mutex mutex;
  CancellablePtr current;  // the call in progress
  bool stopping = false;

  // Worker thread only.
  const std::string schemaName;
  const std::string label;
  SecretSchema schema{};
  ServicePtr service;

  AttributesPtr attributesOf(const SecretItemKey& key) {
    // The table borrows the strings; `key` outlives every use of it.
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(key.account.c_str()));
    return table;
  }

  // The connection, opened when missing; null with `error` set when that fails.
  SecretService* connect(GCancellable* cancellable, ErrorPtr& error) {
    if (service) return service.get();
    GError* raw = nullptr;
    service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                           SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    error.reset(raw);
    return service.get();
  }

  // A failed call may have left the connection unusable: the next call opens a new one.
  template <typename T>
  T failed(T result) {
    service.reset();
    return result;
  }

  // Another process may delete an item between the search listing it and its
  // properties or secret being loaded; the service then answers that the item
  // does not exist. Such a search is made again, a few times.
  ItemListPtr search(SecretService* connection, const SecretItemKey& key, SecretSearchFlags flags,
                     GCancellable* cancellable, ErrorPtr& error) {
    auto attributes = attributesOf(key);
    ItemListPtr items;
    for (int attempt = 0; attempt < 5; ++attempt) {
      GError* raw = nullptr;
      items.reset(secret_service_search_sync(
          connection, &schema, attributes.get(),
          static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), cancellable, &raw));
      error.reset(raw);
      if (!error || !isNoSuchObject(error.get())) break;
    }
    return items;
  }

  SecretLookup find(const SecretItemKey& key, GCancellable* cancellable) {
    ErrorPtr error;
    SecretService* connection = connect(cancellable, error);
    if (!connection) return failed(SecretLookup{failureOf(error), {}});
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    auto items = search(connection, key, flags, cancellable, error);
    if (error) return failed(SecretLookup{failureOf(error), {}});
    if (!items) return {SecretStatus::missing(), {}};

    // Oldest first, by creation time and then by object path (the service numbers
    // its items upwards), so two processes agree on which item is first.
    struct Entry {
      guint64 created;
      std::string path;
      SecretItem* item;
    };
    std::vector<Entry> entries;
    for (GList* node = items.get(); node; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      entries.push_back({secret_item_get_created(item), path ? path : "", item});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.created != b.created) return a.created < b.created;
      if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
      return a.path < b.path;
    });
    SecretLookup lookup;
    for (const Entry& entry : entries) {
      if (secret_item_get_locked(entry.item)) {
        return {SecretStatus::failure(SECRET_ERROR_IS_LOCKED,
                                      "The keyring holding the item is locked."),
                {}};
      }
      // An item another process deleted after the search listed it comes without
      // its secret: it is gone, so it is no candidate for the first item.
      ValuePtr value(secret_item_get_secret(entry.item));
      if (!value) continue;
      StoredSecret stored{entry.path, {}};
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      stored.data.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                         reinterpret_cast<const std::uint8_t*>(bytes) + length);
      lookup.items.push_back(std::move(stored));
    }
    if (lookup.items.empty()) return {SecretStatus::missing(), {}};
    lookup.status = SecretStatus::success();
    return lookup;
  }

  CollectionPtr defaultCollection(SecretService* connection, GCancellable* cancellable,
                                  ErrorPtr& error) {
    GError* raw = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(
        connection, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
    error.reset(raw);
    if (collection || error) return collection;
    // No default collection yet: make one, as other Secret Service clients do.
    collection.reset(
        secret_collection_create_sync(connection, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                      SECRET_COLLECTION_CREATE_NONE, cancellable, &raw));
    error.reset(raw);
    return collection;
  }

  SecretStatus add(const SecretItemKey& key, const std::vector<std::uint8_t>& data,
                   GCancellable* cancellable) {
    ErrorPtr error;
    SecretService* connection = connect(cancellable, error);
    if (!connection) return failed(failureOf(error));
    // Creating never replaces, so a present item is reported here, not overwritten.
    auto existing = search(connection, key, SECRET_SEARCH_NONE, cancellable, error);
    if (error) return failed(failureOf(error));
    if (existing) {
      static_assert(SecretStatus::codeAlreadyExists == SECRET_ERROR_ALREADY_EXISTS);
      return SecretStatus::failure(SECRET_ERROR_ALREADY_EXISTS,
                                   "An item with these attributes already exists.");
    }
    auto collection = defaultCollection(connection, cancellable, error);
    if (!collection) return failed(failureOf(error));
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                    static_cast<gssize>(data.size()), "application/octet-stream"));
    auto attributes = attributesOf(key);
    GError* raw = nullptr;
    ItemPtr item(secret_item_create_sync(collection.get(), &schema, attributes.get(), label.c_str(),
                                         value.get(), SECRET_ITEM_CREATE_NONE, cancellable, &raw));
    error.reset(raw);
    // Made, then removed by another process that made one at the same moment and
    // keeps the older item, before libsecret could load ours: the caller's read
    // back finds the one that stays.
    if (!item && error && isNoSuchObject(error.get())) return SecretStatus::success();
    if (!item) return failed(failureOf(error));
    return SecretStatus::success();
  }

  SecretStatus remove(const SecretItemKey& key, GCancellable* cancellable) {
    ErrorPtr error;
    SecretService* connection = connect(cancellable, error);
    if (!connection) return failed(failureOf(error));
    auto attributes = attributesOf(key);
    GError* raw = nullptr;
    gboolean removed =
        secret_service_clear_sync(connection, &schema, attributes.get(), cancellable, &raw);
    error.reset(raw);
    if (error) return failed(failureOf(error));
    return removed ? SecretStatus::success() : SecretStatus::missing();
  }

  SecretStatus removeItem(const std::string& id, GCancellable* cancellable) {
    ErrorPtr error;
    SecretService* connection = connect(cancellable, error);
    if (!connection) return failed(failureOf(error));
    GError* raw = nullptr;
    ItemPtr item(secret_item_new_for_dbus_path_sync(connection, id.c_str(), SECRET_ITEM_NONE,
                                                    cancellable, &raw));
    error.reset(raw);
    // An item that is gone (before or while we remove it) has no object any more;
    // any other error is a failure.
    if (!item) {
      return error && isNoSuchObject(error.get()) ? SecretStatus::missing()
                                                  : failed(failureOf(error));
    }
    if (!secret_item_delete_sync(item.get(), cancellable, &raw)) {
      error.reset(raw);
      if (isNoSuchObject(error.get())) return SecretStatus::missing();
      return failed(failureOf(error));
    }
    return SecretStatus::success();
  }
};

// The loop's side of one operation: it completes once, by the worker's answer or
// by the time-out, whichever comes first. Loop thread only.
template <typename T>
struct Request {
  SecretItemPort::Completion<T> done;
  MainLoop::Handle timer;
  bool finished = false;

  void finish(T result) {
    if (finished) return;
    finished = true;
    timer.cancel();  // inert from here on, wherever the request is destroyed
    auto completion = std::move(done);
    if (completion) completion(std::move(result));
  }
};

// Shared by every copy of the port; the worker's calls hold only the Worker.
class Backend {
 public:
  Backend(MainLoop& loop, PostToLoop post, SecretServiceOptions options)
      : loop_(loop),
        post_(std::move(post)),
        timeoutSeconds_(options.timeoutSeconds),
        worker_(std::make_shared<Worker>(std::move(options.schemaName), std::move(options.label))),
        queue_(SerialQueue::make("secret-service")) {}

  ~Backend() {
    {
      std::lock_guard lock(worker_->mutex);
      worker_->stopping = true;
      if (worker_->current) g_cancellable_cancel(worker_->current.get());
    }
    // Nothing waits for the call under way: the queue's last reference goes on
    // its own thread, after the calls queued before it (each now returns at
    // once), and the queue then ends its thread by itself. The connection is
    // closed there too, on the thread that used it.
    SerialQueue* queue = queue_.get();
    queue->async(
        [queue = std::move(queue_), worker = std::move(worker_)]() mutable { worker.reset(); });
  }

  template <typename T>
  void submit(std::function<T(Worker&, GCancellable*)> work, SecretItemPort::Completion<T> done) {
    auto request = std::make_shared<Request<T>>();
    request->done = std::move(done);
    CancellablePtr cancellable(g_cancellable_new(), g_object_unref);
    const double seconds = timeoutSeconds_;
    request->timer = loop_.after(seconds, [request, cancellable, seconds] {
      g_cancellable_cancel(cancellable.get());
      request->finish(timedOut<T>(seconds));
    });
    queue_->async([worker = worker_, work = std::move(work), request, cancellable,
                   post = post_]() mutable {
      {
        std::lock_guard lock(worker->mutex);
        // The port is gone: calls not yet started are dropped (their time-out
        // still completes them on the loop).
        if (worker->stopping) return;
        worker->current = cancellable;
      }
      T result = work(*worker, cancellable.get());
      {
        std::lock_guard lock(worker->mutex);
        worker->current.reset();
      }
      post([request, result = std::move(result)]() mutable { request->finish(std::move(result)); });
    });
  }

 private:
  template <typename T>
  static T timedOut(double seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "The Secret Service did not answer within %.0f seconds.",
                  seconds);
    SecretStatus status = SecretStatus::failure(codeTimedOut, text);
    if constexpr (std::is_same_v<T, SecretLookup>) {
      return SecretLookup{status, {}};
    } else {
      return status;
    }
  }

  MainLoop& loop_;
  PostToLoop post_;
  double timeoutSeconds_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

SecretItemPort makeSecretServiceItems(MainLoop& loop, PostToLoop post,
                                      SecretServiceOptions options) {
  auto backend = std::make_shared<Backend>(loop, std::move(post), std::move(options));
  SecretItemPort port;
  port.find = [backend](const SecretItemKey& key, SecretItemPort::Completion<SecretLookup> done) {
    backend->submit<SecretLookup>(
        [key](Worker& worker, GCancellable* cancellable) { return worker.find(key, cancellable); },
        std::move(done));
  };
  port.add = [backend](const SecretItemKey& key, std::vector<std::uint8_t> data,
                       SecretItemPort::Completion<SecretStatus> done) {
    backend->submit<SecretStatus>(
        [key, data = std::move(data)](Worker& worker, GCancellable* cancellable) mutable {
          SecretStatus status = worker.add(key, data, cancellable);
          std::fill(data.begin(), data.end(), 0);
          return status;
        },
        std::move(done));
  };
  port.remove = [backend](const SecretItemKey& key, SecretItemPort::Completion<SecretStatus> done) {
    backend->submit<SecretStatus>(
        [key](Worker& worker, GCancellable* cancellable) {
          return worker.remove(key, cancellable);
        },
        std::move(done));
  };
  port.removeItem = [backend](const std::string& id,
                              SecretItemPort::Completion<SecretStatus> done) {
    backend->submit<SecretStatus>(
        [id](Worker& worker, GCancellable* cancellable) {
          return worker.removeItem(id, cancellable);
        },
        std::move(done));
  };
  return port;
}

}  // namespace kiv
