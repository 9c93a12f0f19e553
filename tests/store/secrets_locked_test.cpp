/*
 * Stores a secret in an unlocked keyring, locks the default collection through libsecret, and then
 * expects both reading and writing to fail with a readable sentence.
 */
#include "store/secrets.hpp"
#include "support/peers.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

using namespace wh::store;

// Runs against a keyring of its own, since locking it would disturb every other user.
TEST(SystemSecretsLocked, LockedKeyringIsReportedWithASentence)
{
    const auto keyring = wh::test::peer("keyring_locked");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.get("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    auto store = new_secret_store(false);
    // This write has to succeed first: it shows that the keyring works, so the failures further
    // down come from the lock.
    ASSERT_TRUE(store->set_secret("acc-1", "value"));

    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    // The call returns the number of locked objects, or -1 on failure, hence the comparison with
    // 0.
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0)
        << (error ? error->message : "");
    // This frees only the list's links; the collection is still referenced and is released on its
    // own.
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    auto read = store->get_secret("acc-1");
    auto written = store->set_secret("acc-2", "value");
    ASSERT_FALSE(read);
    ASSERT_FALSE(written);
    for (const auto& error : {read.error(), written.error()}) {
        EXPECT_TRUE(error.sentence().starts_with(
            "The system's password store refused: Couldn't access platform secure storage: "
            "Secret Service: "))
            << error.sentence();
    }
}
