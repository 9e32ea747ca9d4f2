#include "platform/keychain/SecretServiceItems.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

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

// The schema lives as long as any copy of the port.
struct Backend {
  std::string schemaName;
  std::string label;
  SecretSchema schema{};

  Backend(std::string name, std::string itemLabel)
      : schemaName(std::move(name)), label(std::move(itemLabel)) {
    schema.name = schemaName.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
};

SecretStatus failureOf(const ErrorPtr& error) {
  if (!error) return SecretStatus::failure(SECRET_ERROR_PROTOCOL, {});
  return SecretStatus::failure(error->code, error->message ? error->message : "");
}

AttributesPtr attributesOf(const SecretItemKey& key) {
  // The table borrows the strings; `key` outlives every use of it.
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(key.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(key.account.c_str()));
  return table;
}

ServicePtr connect(ErrorPtr& error) {
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  error.reset(raw);
  return service;
}

ItemListPtr search(SecretService* service, const Backend& backend, const SecretItemKey& key,
                   SecretSearchFlags flags, ErrorPtr& error) {
  GError* raw = nullptr;
  auto attributes = attributesOf(key);
  ItemListPtr items(
      secret_service_search_sync(service, &backend.schema, attributes.get(), flags, nullptr, &raw));
  error.reset(raw);
  return items;
}

SecretLookup find(const Backend& backend, const SecretItemKey& key) {
  ErrorPtr error;
  auto service = connect(error);
  if (!service) return {failureOf(error), {}};
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  auto items = search(service.get(), backend, key, flags, error);
  if (error) return {failureOf(error), {}};
  if (!items) return {SecretStatus::missing(), {}};
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    return {
        SecretStatus::failure(SECRET_ERROR_IS_LOCKED, "The keyring holding the item is locked."),
        {}};
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return {SecretStatus::success(), std::vector<std::uint8_t>{}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::vector<std::uint8_t> data(length);
  if (length > 0) std::memcpy(data.data(), bytes, length);
  return {SecretStatus::success(), std::move(data)};
}

CollectionPtr defaultCollection(SecretService* service, ErrorPtr& error) {
  GError* raw = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (collection || error) return collection;
  // No default collection yet: make one, as other Secret Service clients do.
  collection.reset(secret_collection_create_sync(service, "Default keyring",
                                                 SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_CREATE_NONE, nullptr, &raw));
  error.reset(raw);
  return collection;
}

SecretStatus add(const Backend& backend, const SecretItemKey& key,
                 std::span<const std::uint8_t> data) {
  ErrorPtr error;
  auto service = connect(error);
  if (!service) return failureOf(error);
  // Creating never replaces, so a present item is reported here, not overwritten.
  auto existing = search(service.get(), backend, key, SECRET_SEARCH_NONE, error);
  if (error) return failureOf(error);
  if (existing) {
    return SecretStatus::failure(SECRET_ERROR_ALREADY_EXISTS,
                                 "An item with these attributes already exists.");
  }
  auto collection = defaultCollection(service.get(), error);
  if (!collection) return failureOf(error);
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
  auto attributes = attributesOf(key);
  GError* raw = nullptr;
  ItemPtr item(secret_item_create_sync(collection.get(), &backend.schema, attributes.get(),
                                       backend.label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                       nullptr, &raw));
  error.reset(raw);
  if (!item) return failureOf(error);
  return SecretStatus::success();
}

SecretStatus remove(const Backend& backend, const SecretItemKey& key) {
  ErrorPtr error;
  auto service = connect(error);
  if (!service) return failureOf(error);
  auto attributes = attributesOf(key);
  GError* raw = nullptr;
  gboolean removed =
      secret_service_clear_sync(service.get(), &backend.schema, attributes.get(), nullptr, &raw);
  error.reset(raw);
  if (error) return failureOf(error);
  return removed ? SecretStatus::success() : SecretStatus::missing();
}

}  // namespace

SecretItemPort makeSecretServiceItems(std::string schemaName, std::string label) {
  auto backend = std::make_shared<Backend>(std::move(schemaName), std::move(label));
  SecretItemPort port;
  port.find = [backend](const SecretItemKey& key) { return find(*backend, key); };
  port.add = [backend](const SecretItemKey& key, std::span<const std::uint8_t> data) {
    return add(*backend, key, data);
  };
  port.remove = [backend](const SecretItemKey& key) { return remove(*backend, key); };
  return port;
}

}  // namespace kiv
