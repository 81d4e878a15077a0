#pragma once
// A JSON document kept in memory for the whole run, with its debounced saver thread.
//
// Change it under its document lock, release the lock, then call mark_dirty(). The saver
// writes the whole document once no further change has come for its debounce interval, or
// once changes have waited kLongestSaveWait, whichever comes first;
// save() clears the dirty flag before it serializes, so one change is never written twice
// and a change made during a save is written by the next one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "store/store.hpp"

namespace store {

// The longest a change waits for the saver while further changes keep coming: a steady stream
// (a position a second) would otherwise keep it off the disk until exit, and lose it in a crash.
// Longer than every document's debounce, so that a burst still ends in one write.
inline constexpr std::chrono::seconds kLongestSaveWait{5};

class DocumentStoreBase {
  public:
    DocumentStoreBase(fs::path path, bool writable) : path_(std::move(path)), writable_(writable) {}
    virtual ~DocumentStoreBase() = default;
    DocumentStoreBase(const DocumentStoreBase&) = delete;
    DocumentStoreBase& operator=(const DocumentStoreBase&) = delete;

    const fs::path& path() const { return path_; }
    // False for a document that was there but could not be read at start: it is never
    // written during this run, so the user's file survives.
    bool writable() const { return writable_; }

    void mark_dirty();
    // Writes the document when it has unsaved changes; logs "save {} failed: {}" and marks
    // it dirty again when the write fails.
    Status save();
    // Ends the saver; a saver waiting out its debounce writes first.
    void close();
    // The saver's loop, on its own thread.
    void run_saver(std::chrono::milliseconds debounce);

    bool dirty() const;
    std::uint64_t generation() const;
    // The saver is waiting out its interval after a change.
    bool debouncing() const;

  protected:
    // The document's bytes, taken under the document lock.
    virtual std::string serialize() const = 0;

  private:
    const fs::path path_;
    const bool writable_;

    mutable std::mutex signal_mutex_; // guards generation_, dirty_, shutdown_, debouncing_
    std::uint64_t generation_ = 0;
    bool dirty_ = false;
    bool shutdown_ = false;
    bool debouncing_ = false;
    std::condition_variable wake_;

    std::mutex write_lock_; // held for a whole save
};

template <class T> class DocumentStore final : public DocumentStoreBase {
  public:
    using Serializer = std::function<std::string(const T&)>;

    DocumentStore(fs::path path, T document, Serializer serializer, bool writable = true)
        : DocumentStoreBase(std::move(path), writable), document_(std::move(document)),
          serializer_(std::move(serializer)) {}

    // Runs `fn` on the document under the document lock; no file work inside.
    template <class F> decltype(auto) with_document(F&& fn) {
        std::lock_guard lock(document_mutex_);
        return std::forward<F>(fn)(document_);
    }
    template <class F> decltype(auto) with_document(F&& fn) const {
        std::lock_guard lock(document_mutex_);
        return std::forward<F>(fn)(document_);
    }
    T copy() const {
        std::lock_guard lock(document_mutex_);
        return document_;
    }

  protected:
    std::string serialize() const override {
        std::lock_guard lock(document_mutex_);
        return serializer_(document_);
    }

  private:
    mutable std::mutex document_mutex_; // guards document_
    T document_;
    Serializer serializer_;
};

// Starts the document's "quen-store" saver; the thread keeps its own reference and is never
// joined. A thread that cannot be created is ignored: the document is then written only by
// direct saves.
void start_saver(std::shared_ptr<DocumentStoreBase> store, std::chrono::milliseconds debounce);

} // namespace store
