#pragma once
// One settings file held in memory: its path (none without a data folder) and its current
// record, behind one mutex. A change and the file's write happen under that mutex, so two
// writers write one after the other and the file never holds an older record than memory.

#include "api/state/settings_files.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace wh::api {

template <class Record> class SettingsSlot {
public:
    explicit SettingsSlot(std::optional<std::filesystem::path> path = std::nullopt,
                          Record value = Record{})
        : path_(std::move(path)), value_(std::move(value))
    {
    }
    SettingsSlot(const SettingsSlot&) = delete;
    SettingsSlot& operator=(const SettingsSlot&) = delete;

    // Start-up: takes the file's path and reads its record (the defaults when there is no
    // path or the file is missing or not valid).
    void load(std::optional<std::filesystem::path> path)
    {
        std::lock_guard lock(mutex_);
        value_ = read_settings_file<Record>(path);
        path_ = std::move(path);
    }

    // Set only while the state is built.
    const std::optional<std::filesystem::path>& path() const { return path_; }

    Record snapshot() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Changes the record with `change(Record&)` and rewrites the whole file while still holding
    // the mutex. A failed write keeps the change in memory and answers the sentence.
    template <class Change> std::expected<void, SettingsWriteError> update(Change&& change)
    {
        std::lock_guard lock(mutex_);
        change(value_);
        return write_locked();
    }

    // Like update, but `change` returns false when nothing changed; the file is then left
    // alone. Answers whether a change was made, or the write's failure.
    template <class Change> std::expected<bool, SettingsWriteError> update_if(Change&& change)
    {
        std::lock_guard lock(mutex_);
        if (!change(value_))
            return false;
        if (auto written = write_locked(); !written)
            return std::unexpected(std::move(written.error()));
        return true;
    }

private:
    std::expected<void, SettingsWriteError> write_locked()
    {
        if (!path_)
            return {};
        return write_settings_text(*path_, settings_file_text(value_));
    }

    std::optional<std::filesystem::path> path_;
    mutable std::mutex mutex_;
    Record value_;
};

} // namespace wh::api
