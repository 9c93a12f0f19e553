/*
 * Stores named secrets either in a mutex-guarded map or as items of the desktop's Secret Service,
 * and lets coroutines use either one without blocking their thread. Each operation on the service
 * takes the same path: connect, search by attributes, then act on the one item found or on none.
 * Several matches for one key stop the operation, so nothing is read, replaced or deleted by
 * guesswork. libsecret failures become SecretStoreError texts, and small holder types release the
 * GLib objects on each early return.
 */
#include "store/secrets.hpp"

#include "platform/runtime.hpp"

#include <libsecret/secret.h>
#include <string>

namespace wh::store {

namespace {

// Written as the "application" attribute of new items; searches leave it out.
constexpr const char* application_name = "WrenHollow";
constexpr const char* label_suffix = " (WrenHollow secrets 1)";

// The schema is static because callers keep using the returned pointer after the function ends.
// The entry with a null name ends the attribute list.
const SecretSchema* item_schema()
{
    // The schema name is not matched, so items are found by their attributes alone.
    static const SecretSchema schema = {
        "app.wrenhollow.WrenHollow",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Common start of the texts that mean the store could not be reached or unlocked, as opposed to
// other failures.
const std::string no_access = "Couldn't access platform secure storage: ";

SecretStoreError refused(std::string description)
{
    return SecretStoreError{std::move(description)};
}

SecretStoreError no_provider()
{
    return refused(no_access + "No DBus session or Secret Service provider found");
}

// The key store's failure in its own words. GError texts from the bus carry no secret.
SecretStoreError from_gerror(const GError* error)
{
    // GLib error codes are only unique within their domain, so each test compares both.
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return refused(no_access + "Secret Service: object locked");
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return refused(no_access + "Secret Service: unlock prompt was dismissed");
    // These bus errors mean that nobody answers for the service or that it could not be started,
    // so they share the text used when no connection can be made.
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
         error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_NO_SERVER ||
         error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID))
        return no_provider();
    // Whatever was not recognised above keeps the library's own message. The caller must pass a
    // set error, since it is dereferenced without a test.
    return refused(std::string("Platform secure storage failure: ") + error->message);
}

// Frees the error at scope end. An error that was never set stays null, and g_clear_error accepts
// that.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
};

// Owns the list and one reference to each item in it. It is filled through a reference, because a
// copy would release the same items twice. A null list is GLib's empty list and counts as size 0.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
    std::size_t size() const { return g_list_length(items); }
    // Needs a list with at least one item, so callers test size() first.
    SecretItem* first() const { return SECRET_ITEM(items->data); }
};

// Owns the attribute table handed to libsecret. The table frees its names and values with g_free,
// which is why add() stores duplicates made by g_strdup and never the caller's pointers.
struct Attributes {
    GHashTable* table;
    // Searches pass false and so match items with or without the application attribute; storing
    // passes true, so a new item carries it.
    explicit Attributes(std::string_view key, bool with_application)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free))
    {
        add("service", std::string(secret_service_name));
        add("username", std::string(key));
        add("target", "default");
        if (with_application)
            add("application", application_name);
    }
    ~Attributes() { g_hash_table_unref(table); }
    void add(const char* name, const std::string& value)
    {
        g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
    }
};

// Connects to the Secret Service; libsecret keeps the connection for later calls.
std::expected<SecretService*, SecretStoreError> connect()
{
    // The library's error is freed here, not reported: a failed connection gives the no-provider
    // text whatever its cause.
    GErrorHolder failure;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &failure.error);
    if (service == nullptr)
        return std::unexpected(no_provider());
    // The caller receives a reference of its own and must release it, which the operations do with
    // ServiceRef.
    return service;
}

// Every item filed under the key, unlocked when the service allows it.
std::expected<void, SecretStoreError> find_items(SecretService* service, std::string_view key,
                                                 bool load_secrets, ItemList& found)
{
    GErrorHolder failure;
    Attributes attributes(key, false);
    // Without SECRET_SEARCH_ALL the search would stop at the first match and duplicates would go
    // unnoticed. SECRET_SEARCH_UNLOCK may prompt the user, so this call can wait for a person.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    // Secrets are fetched for reading only; replacing or deleting an item does not need its old
    // value.
    if (load_secrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    found.items =
        secret_service_search_sync(service, item_schema(), attributes.table,
                                   static_cast<SecretSearchFlags>(flags), nullptr, &failure.error);
    if (failure.error != nullptr)
        return std::unexpected(from_gerror(failure.error));
    // With two matches nothing tells which one is meant, so the key is refused and the labels are
    // listed to let the user find the entries.
    if (found.size() > 1) {
        std::string labels;
        for (GList* node = found.items; node != nullptr; node = node->next) {
            // The label is a copy that must be freed, and it may be null.
            gchar* label = secret_item_get_label(SECRET_ITEM(node->data));
            if (!labels.empty())
                labels += ", ";
            labels += label != nullptr ? label : "";
            g_free(label);
        }
        return std::unexpected(refused("Entry is matched by " + std::to_string(found.size()) +
                                       " credentials: " + labels));
    }
    // A search can succeed and still return a locked item when the user closes the unlock prompt.
    // That is reported here, before a later step trips over it. The size test comes first because
    // first() needs an item.
    if (found.size() == 1 && secret_item_get_locked(found.first()))
        return std::unexpected(refused(no_access + "Secret Service: unlock prompt was dismissed"));
    return {};
}

// Gives back the reference obtained by connect(). Operations declare it before their ItemList, so
// the items are released before the service.
struct ServiceRef {
    SecretService* service;
    ~ServiceRef() { g_object_unref(service); }
};

} // namespace

std::string format_secret_store_error(const SecretStoreError& error)
{
    return error.sentence();
}

std::expected<void, SecretStoreError> MemorySecrets::set_secret(std::string_view key,
                                                                std::string_view value)
{
    // One lock covers the whole operation, as tasks may reach the map from several pool threads.
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::string(value));
    return {};
}

std::expected<std::optional<std::string>, SecretStoreError>
MemorySecrets::get_secret(std::string_view key)
{
    std::lock_guard lock(mutex_);
    // The map's transparent comparison lets a string_view be looked up without building a string.
    const auto found = values_.find(key);
    if (found == values_.end())
        return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
}

std::expected<void, SecretStoreError> MemorySecrets::delete_secret(std::string_view key)
{
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found != values_.end())
        values_.erase(found);
    return {};
}

// Updates the existing item in place, or creates one when the key has none. An updated item keeps
// its label and attributes, including those of an item that has no application attribute.
std::expected<void, SecretStoreError> SystemSecrets::set_secret(std::string_view key,
                                                                std::string_view value)
{
    auto service = connect();
    if (!service)
        return std::unexpected(service.error());
    ServiceRef held{*service};
    ItemList found;
    if (auto searched = find_items(*service, key, false, found); !searched)
        return searched;

    // The length is passed because a string_view need not end in a zero byte. The value object
    // holds its own copy of the bytes and is released below on both paths.
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GErrorHolder failure;
    if (found.size() == 1) {
        secret_item_set_secret_sync(found.first(), secret, nullptr, &failure.error);
    } else {
        Attributes attributes(key, true);
        // The label is what people see in a keyring manager; lookups go by the attributes, so
        // changing its wording does not lose existing items.
        const std::string label =
            std::string(key) + "@" + std::string(secret_service_name) + ":default" + label_suffix;
        secret_service_store_sync(*service, item_schema(), attributes.table,
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
                                  &failure.error);
    }
    // Released before the error test, so that a failed store does not leak it.
    secret_value_unref(secret);
    if (failure.error != nullptr)
        return std::unexpected(from_gerror(failure.error));
    return {};
}

// An absent key gives an empty optional, while a locked item, several matches or a value that is
// not UTF-8 give an error, so callers can tell "not set" from "not readable".
std::expected<std::optional<std::string>, SecretStoreError>
SystemSecrets::get_secret(std::string_view key)
{
    auto service = connect();
    if (!service)
        return std::unexpected(service.error());
    ServiceRef held{*service};
    ItemList found;
    if (auto searched = find_items(*service, key, true, found); !searched)
        return std::unexpected(searched.error());
    if (found.size() == 0)
        return std::optional<std::string>{};
    // Returns a secret only because the search above was asked to load secrets; null means it
    // could not be loaded. The reference belongs to this function.
    SecretValue* secret = secret_item_get_secret(found.first());
    if (secret == nullptr)
        return std::unexpected(refused(no_access + "Secret Service: object locked"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    // Copied by length before the release below, after which the bytes may no longer be read.
    std::string text(bytes, length);
    secret_value_unref(secret);
    // With an explicit length GLib also rejects zero bytes inside the text.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::unexpected(refused("Data is not UTF-8 encoded"));
    return std::optional<std::string>{std::move(text)};
}

// Uses the same search as the other operations, so it too may wait for an unlock and refuses when
// several items match the key.
std::expected<void, SecretStoreError> SystemSecrets::delete_secret(std::string_view key)
{
    auto service = connect();
    if (!service)
        return std::unexpected(service.error());
    ServiceRef held{*service};
    ItemList found;
    if (auto searched = find_items(*service, key, false, found); !searched)
        return searched;
    if (found.size() == 0)
        return {};
    GErrorHolder failure;
    if (!secret_item_delete_sync(found.first(), nullptr, &failure.error))
        return std::unexpected(from_gerror(failure.error));
    return {};
}

// Each memory store starts empty and keeps its values only as long as the object lives, so users
// who need the same values must share the pointer.
std::shared_ptr<SecretStore> new_secret_store(bool test_only)
{
    if (test_only)
        return std::make_shared<MemorySecrets>();
    return std::make_shared<SystemSecrets>();
}

namespace {

// Two failures can occur: the pool may fail to run the call, or the call itself may fail. The
// first is rewrapped as a SecretStoreError, so callers see a single layer of result. Call must
// therefore return an expected with that error type.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> off_task(platform::Runtime* runtime, Call call)
{
    using Result = std::invoke_result_t<Call&>;
    if (!runtime)
        co_return call();
    auto done = co_await runtime->run_blocking(std::move(call));
    if (!done)
        co_return Result(std::unexpect, SecretStoreError{done.error().message});
    co_return std::move(*done);
}

} // namespace

asio::awaitable<std::expected<void, SecretStoreError>>
set_secret_off_task(platform::Runtime* runtime, std::shared_ptr<SecretStore> secrets,
                    std::string key, std::string value)
{
    // The closure owns the store pointer and the strings, so they outlive the caller's copies
    // while the call runs on another thread. The string_view parameters of set_secret point into
    // these captures.
    auto call = [secrets = std::move(secrets), key = std::move(key), value = std::move(value)] {
        return secrets->set_secret(key, value);
    };
    co_return co_await off_task(runtime, std::move(call));
}

asio::awaitable<std::expected<std::optional<std::string>, SecretStoreError>>
get_secret_off_task(platform::Runtime* runtime, std::shared_ptr<SecretStore> secrets,
                    std::string key)
{
    // Holds the store and the key for the whole call, as in set_secret_off_task.
    auto call = [secrets = std::move(secrets), key = std::move(key)] {
        return secrets->get_secret(key);
    };
    co_return co_await off_task(runtime, std::move(call));
}

asio::awaitable<std::expected<void, SecretStoreError>>
delete_secret_off_task(platform::Runtime* runtime, std::shared_ptr<SecretStore> secrets,
                       std::string key)
{
    auto call = [secrets = std::move(secrets), key = std::move(key)] {
        return secrets->delete_secret(key);
    };
    co_return co_await off_task(runtime, std::move(call));
}

} // namespace wh::store
