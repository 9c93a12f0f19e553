/*
 * Runs the system secret store against a real Secret Service on a separate bus. The fixture sets
 * the bus address and a fresh key before each test. Results are checked through the store and also
 * by a direct libsecret lookup, which shows what is really in the keyring.
 */
#include "platform/uuid.hpp"
#include "store/secrets.hpp"
#include "support/peers.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

using namespace wh::store;

namespace {

// Every test runs in its own process, so pointing libsecret at the peer's bus before the
// first call is enough.
class SystemSecretsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto keyring = wh::test::peer("keyring");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.get("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
        // A random key keeps items left in the keyring by other tests from matching.
        key = "account-" + wh::platform::new_uuid_v4();
    }

    // The item as another program sees it: all four attributes, read straight from the
    // Secret Service.
    static std::optional<std::string> raw_lookup(const std::string& key)
    {
        // Libsecret returns null both for a missing item and for a failure; only the error tells
        // them apart, so it is checked before null becomes nullopt.
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(
            &schema, nullptr, &error, "service", "app.wrenhollow.WrenHollow", "username",
            key.c_str(), "target", "default", "application", "WrenHollow", nullptr);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        if (value == nullptr)
            return std::nullopt;
        // The value is copied first because libsecret owns the rules for freeing it:
        // secret_password_free, not free or delete.
        std::string out = value;
        secret_password_free(value);
        return out;
    }

    static const SecretSchema schema;
    std::string key;
};

// DONT_MATCH_NAME makes lookups go by attributes alone, so an item stored under a different schema
// name is found too. The entry with a null name ends the attribute list.
const SecretSchema SystemSecretsTest::schema = {
    "any",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

TEST_F(SystemSecretsTest, StoresReadsReplacesAndDeletes)
{
    auto store = new_secret_store(false);
    EXPECT_EQ(store->debug_text(), "SystemSecrets");

    auto missing = store->get_secret(key);
    ASSERT_TRUE(missing) << missing.error().sentence();
    // A key without an item is not an error: reading succeeds with an empty optional, and deleting
    // succeeds as well.
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(store->delete_secret(key));

    ASSERT_TRUE(store->set_secret(key, "first pässword"));
    EXPECT_EQ(store->get_secret(key).value_or("?"), "first pässword");
    EXPECT_EQ(raw_lookup(key), "first pässword");

    ASSERT_TRUE(store->set_secret(key, "second"));
    EXPECT_EQ(store->get_secret(key).value_or("?"), "second");

    // Keys are kept apart: an identity's server password does not shadow the account's.
    const std::string identity_key = "identity:" + key;
    ASSERT_TRUE(store->set_secret(identity_key, "smtp"));
    EXPECT_EQ(store->get_secret(key).value_or("?"), "second");

    ASSERT_TRUE(store->delete_secret(key));
    // If reading failed, value_or would give an optional holding "?", which counts as true, so an
    // error cannot pass for a deleted secret.
    EXPECT_FALSE(store->get_secret(key).value_or("?"));
    EXPECT_FALSE(raw_lookup(key));
    EXPECT_EQ(store->get_secret(identity_key).value_or("?"), "smtp");
    EXPECT_TRUE(store->delete_secret(identity_key));
}

TEST_F(SystemSecretsTest, TwoMatchingItemsAreRefusedWithoutTheSecret)
{
    // A second item with the same key, as another program could have left it.
    GError* error = nullptr;
    // Storing with equal attributes would replace the first item. The application attribute
    // therefore takes the value, "one-secret" and then "two-secret", so that two items remain with
    // the same service, username and target.
    for (const char* value : {"one-secret", "two-secret"}) {
        ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "duplicate",
                                               value, nullptr, &error, "service",
                                               "app.wrenhollow.WrenHollow", "username", key.c_str(),
                                               "target", "default", "application", value, nullptr))
            << (error ? error->message : "");
    }
    auto store = new_secret_store(false);
    auto read = store->get_secret(key);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().sentence().starts_with(
        "The system's password store refused: Entry is matched by 2 credentials: "))
        << read.error().sentence();
    // Both stored values contain "secret", so one search covers either of them leaking into the
    // message.
    EXPECT_EQ(read.error().sentence().find("secret"), std::string::npos);
    // Application is left out here so that the attributes match both items and one call removes
    // them.
    secret_password_clear_sync(&schema, nullptr, &error, "service", "app.wrenhollow.WrenHollow",
                               "username", key.c_str(), nullptr);
    g_clear_error(&error);
}
