#pragma once
// A download being written into the downloads folder. Until it is complete it has no name there
// (or, where the file system cannot do that, one of our temporary names), so that no one ever sees
// a half-written file under the chosen name and a killed process leaves nothing behind.
#include <filesystem>
#include <memory>
#include <string_view>

#include "downloads/naming.h"
#include "wovo/base/result.h"

namespace wovo {

class StagedFile {
public:
    enum class Staging {
        Unnamed,  // no name until complete, where the file system allows it; else Named
        Named,    // under one of our temporary names until complete
    };

    // Reserves a free variant of `filename` in the downloads folder and opens the file to write.
    // Fails when the folder is missing (it is never created) or the name is too long.
    static Result<std::shared_ptr<StagedFile>> create(std::string_view filename,
                                                      Staging staging = Staging::Unnamed);

    explicit StagedFile(NameReservation name) : name_(std::move(name)) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { discard(); }

    int fd() const { return fd_; }
    // Whether the file has a name in the folder while it is written.
    bool named() const { return !temporary_.empty(); }

    // Gives the complete file the reserved name, or the next free one when another program took
    // that meanwhile; never replaces a file. Returns the name it got.
    Result<std::filesystem::path> commit();

    // Closes and removes the unfinished file; releases the name.
    void discard() noexcept;

private:
    int open_unnamed(const std::filesystem::path& dir);
    int open_named(const std::filesystem::path& dir);

    NameReservation name_;
    std::filesystem::path temporary_;  // empty for an unnamed file
    int fd_ = -1;
};

}  // namespace wovo
