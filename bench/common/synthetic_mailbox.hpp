/*
 * Builds a mail corpus in memory and files it in a store. The random engine in generate is shared
 * by reference with Vocabulary, so words, people, thread lengths and dates come from one sequence,
 * and adding or moving a single draw changes the mail generated after it. generate finishes one
 * thread before it starts the next and links its messages through their references; ingest_corpus
 * then hands the messages over in that same order.
 */
#pragma once
// The synthetic mailbox the store benchmarks share: a made-up language with Zipf-distributed
// words, threads of varied length (every 500th a discussion of 50 messages), every fourth
// message of a thread in Sent, the rest in the inbox. The same seed always gives the same mail.

#include "mime/summary.hpp"
#include "store/database.hpp"
#include "store/ingest.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>

namespace wh::bench {

struct Generated {
    std::string folder;
    std::int64_t uid = 0;
    mime::MessageSummary summary;
    std::string thread; // the thread the generator meant, for the baseline's rows
};

// Words of a made-up language whose frequencies follow Zipf's law, as natural text does.
class Vocabulary {
public:
    // Keeps a reference to the engine, not a copy, so the engine must outlive the vocabulary.
    // Equal words are not filtered out: a short word such as "ka" can stand at several ranks, and
    // its frequencies then add up.
    explicit Vocabulary(std::mt19937_64& random) : random_(random)
    {
        const char* syllables[] = {"ka", "lo", "mi", "ra",  "ten", "su", "vo",  "del", "an", "pre",
                                   "ri", "co", "na", "ber", "ti",  "ma", "gen", "ul",  "fa", "sor"};
        std::uniform_int_distribution<int> pick(0, 19), length(1, 4);
        for (int i = 0; i < 8000; ++i) {
            std::string word;
            for (int n = length(random_); n > 0; --n)
                word += syllables[pick(random_)];
            words_.push_back(word);
            // The rank is i + 1, so the first word weighs 1, the second 1 / 2^1.07, about 0.48,
            // and no rank divides by zero.
            weights_.push_back(1.0 / std::pow(i + 1, 1.07));
        }
        distribution_ = std::discrete_distribution<std::size_t>(weights_.begin(), weights_.end());
    }
    std::string phrase(int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i) {
            if (i)
                text += ' ';
            text += words_[distribution_(random_)];
        }
        return text;
    }

private:
    std::mt19937_64& random_;
    std::vector<std::string> words_;
    std::vector<double> weights_;
    std::discrete_distribution<std::size_t> distribution_;
};

inline std::vector<Generated> generate(std::size_t count, std::vector<std::string>& long_threads)
{
    std::mt19937_64 random(20240301);
    Vocabulary vocabulary(random);
    std::vector<core::Contact> people;
    for (int i = 0; i < 2000; ++i) {
        auto name = vocabulary.phrase(2);
        // phrase(2) cannot be empty, since a word has at least one syllable, so name[0] exists.
        // The cast is needed because toupper is undefined for negative char values.
        name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        people.push_back({name, fmt::format("person{}@{}.example", i, vocabulary.phrase(1))});
    }
    std::uniform_int_distribution<std::size_t> person(0, people.size() - 1);
    // Counts the messages after the first: on average 0.55 / 0.45, about 1.2, so an ordinary
    // thread has a little over two messages.
    std::geometric_distribution<int> thread_length(0.45);
    std::uniform_int_distribution<int> subject_words(2, 8);
    std::vector<Generated> corpus;
    corpus.reserve(count);
    std::int64_t date = 1'600'000'000'000;
    std::int64_t uid = 0;
    std::size_t thread_number = 0;
    while (corpus.size() < count) {
        // Every 500th thread is a long discussion of 50 messages.
        int length = thread_number % 500 == 0 ? 50 : 1 + thread_length(random);
        const std::string subject = vocabulary.phrase(subject_words(random));
        std::vector<std::string> chain;
        std::string thread;
        for (int i = 0; i < length && corpus.size() < count; ++i) {
            Generated g;
            g.folder = i % 4 == 3 ? "Sent" : "INBOX";
            // One counter serves both folders, so uids rise within each folder but leave gaps
            // where a message went to the other one.
            g.uid = ++uid;
            auto& s = g.summary;
            s.messageID = fmt::format("<{}.{}@bench.example>", thread_number, i);
            s.subject = i == 0 ? subject : "Re: " + subject;
            s.from = people[person(random)];
            s.to = {{"Me", "me@example.com"}};
            if (i % 3 == 1)
                s.to.push_back(people[person(random)]);
            // Each message is 1 ms to 10 minutes later than the one before it, across threads too,
            // so dates rise strictly through the corpus.
            date += 1 + static_cast<std::int64_t>(random() % 600'000);
            s.date = core::Timestamp(std::chrono::milliseconds(date));
            // Copied before this message's own ID joins the chain, so message i lists the i
            // earlier ones, and the last of a 50-message thread carries 49 references.
            s.references = chain;
            if (!chain.empty())
                s.inReplyTo = chain.back();
            chain.push_back(*s.messageID);
            if (i == 0)
                thread = "acct-1:" + *s.messageID;
            g.thread = thread;
            corpus.push_back(std::move(g));
        }
        // Tests the intended length, so a long thread that `count` cut short is listed too: with a
        // count of 30, thread 0 holds 30 messages and is still added.
        if (length == 50)
            long_threads.push_back(thread);
        ++thread_number;
    }
    return corpus;
}

// Files the corpus as synchronisation does, so many messages per write transaction.
inline store::StoreResult<void> ingest_corpus(const store::MailStore& db,
                                              const std::vector<Generated>& corpus)
{
    for (std::size_t start = 0; start < corpus.size();
         start += store::messages_per_ingest_transaction) {
        auto batch = db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            // The search entries gathered for a batch are written at the end of the same
            // transaction, once its messages have been ingested.
            store::PendingSearchEntries search;
            for (std::size_t i = start;
                 i < std::min(start + store::messages_per_ingest_transaction, corpus.size()); ++i) {
                const auto& g = corpus[i];
                auto r = store::ingest_message(c, "acct-1", "acct-1/" + g.folder, g.uid, g.summary,
                                               &search);
                if (!r)
                    return std::unexpected(r.error());
            }
            return search.write(c);
        });
        if (!batch)
            return batch;
    }
    return {};
}

} // namespace wh::bench
