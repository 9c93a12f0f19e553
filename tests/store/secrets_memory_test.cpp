/*
 * Exercises the secret store in its in-memory form and in its system form when no session bus can
 * be reached. The flag given to new_secret_store picks the form, and debug_text tells which one
 * was made.
 */
#include "store/secrets.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace wh::store;

TEST(MemorySecrets, KeepsValuesPerKeyInMemory)
{
    auto store = new_secret_store(true);
    EXPECT_EQ(store->debug_text(), "MemorySecrets");
    // A missing key is a success holding an empty optional; value() would throw if the call had
    // failed.
    EXPECT_FALSE(store->get_secret("acc").value());
    EXPECT_TRUE(store->delete_secret("acc"));
    ASSERT_TRUE(store->set_secret("acc", "one"));
    ASSERT_TRUE(store->set_secret("acc", "two"));
    ASSERT_TRUE(store->set_secret("identity:acc", "smtp"));
    EXPECT_EQ(store->get_secret("acc").value(), "two");
    ASSERT_TRUE(store->delete_secret("acc"));
    EXPECT_FALSE(store->get_secret("acc").value());
    EXPECT_EQ(store->get_secret("identity:acc").value(), "smtp");
    // "smtp" is still held under the identity key here, so the search shows that the text does not
    // reveal stored values.
    EXPECT_EQ(store->debug_text().find("smtp"), std::string::npos);
}

TEST(MemorySecrets, SharedBetweenThreads)
{
    auto store = new_secret_store(true);
    std::vector<std::thread> writers;
    // Each of the eight threads writes 0 to 199 to a key of its own, so the last value per key is
    // known to be "199" however the threads interleave.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n)
                (void)store->set_secret("k" + std::to_string(i), std::to_string(n));
        });
    for (auto& writer : writers)
        writer.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(store->get_secret("k" + std::to_string(i)).value(), "199");
}

TEST(SystemSecretsWithoutService, EveryOperationIsRefused)
{
    // A bus address where nothing listens: no session bus, so no Secret Service.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wh-no-bus", 1);
    auto store = new_secret_store(false);
    // Making the store succeeds even without a bus; the refusal comes with each operation.
    EXPECT_EQ(store->debug_text(), "SystemSecrets");
    const std::string sentence = "The system's password store refused: Couldn't access platform "
                                 "secure storage: No DBus session or Secret Service provider found";
    auto got = store->get_secret("acc");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sentence(), sentence);
    auto set = store->set_secret("acc", "hunter2");
    ASSERT_FALSE(set);
    EXPECT_EQ(format_secret_store_error(set.error()), sentence);
    auto deleted = store->delete_secret("acc");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().sentence(), sentence);
}
