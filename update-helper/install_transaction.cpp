// The staged install transaction with its backup folder, retried moves and roll-back.
#include "install_transaction.h"

#include <functional>

#include "manifest.h"

namespace ordwick::update_helper {
namespace {

std::error_code generic_error(std::errc code) {
    return std::make_error_code(code);
}

// Visits every entry below a folder, depth first in the platform's order, with its path
// relative to that folder; folders reached through links are not entered. Stops at the first
// listing error or at the first error the visitor returns.
using EntryVisitor = std::function<std::error_code(const RelativePath&, const FolderEntry&)>;

std::error_code walk_folder(FileOperations& files, const std::string& folder,
                            RelativePath& relative, const EntryVisitor& visit) {
    std::vector<FolderEntry> entries;
    if (std::error_code error = files.list_folder(folder, entries)) {
        return error;
    }
    for (const FolderEntry& entry : entries) {
        relative.push_back(entry.name);
        std::error_code error = visit(relative, entry);
        if (!error && entry.kind == FileKind::Directory && !entry.is_link) {
            error = walk_folder(files, join_path(folder, entry.name), relative, visit);
        }
        relative.pop_back();
        if (error) {
            return error;
        }
    }
    return {};
}

bool fits_manifest_line(const std::string& name) {
    return is_valid_utf8(name) && name.find_first_of("\n\r\\") == std::string::npos;
}

// Checks that the folders between `folder` and the entry that `path` names are real folders or
// not there yet. A link among them would lead the path out of the folder (or into the user's
// data), so it is refused with ELOOP, as a lookup that must not follow links; a status that
// cannot be read is refused with its error.
std::error_code check_no_link_between(FileOperations& files, const std::string& folder,
                                      const RelativePath& path) {
    std::string current = folder;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        current = join_path(current, path[i]);
        const FileStatus status = files.link_status(current);
        if (status.kind == FileKind::NotFound) {
            return {};
        }
        if (status.kind == FileKind::Unknown) {
            return status.error;
        }
        if (status.kind == FileKind::Link) {
            return generic_error(std::errc::too_many_symbolic_link_levels);
        }
    }
    return {};
}

// Whether the installation holds an entry at this path. A status that cannot be read counts as
// absent, but a link counts as present even when it leads nowhere, so that it is moved into the
// backup rather than replaced and lost.
bool exists_counting_unreadable_as_absent(FileOperations& files, const std::string& path) {
    const FileKind kind = files.status(path).kind;
    if (kind != FileKind::NotFound && kind != FileKind::Unknown) {
        return true;
    }
    return files.link_status(path).kind == FileKind::Link;
}

// Removes the empty folders at and below `path`, deepest first; a folder that still holds
// anything stays, and folders reached through links are not entered.
void remove_empty_folders(FileOperations& files, const std::string& path) {
    if (files.link_status(path).kind != FileKind::Directory) {
        return;
    }
    std::vector<FolderEntry> entries;
    if (files.list_folder(path, entries)) {
        return;
    }
    for (const FolderEntry& entry : entries) {
        if (entry.kind == FileKind::Directory && !entry.is_link) {
            remove_empty_folders(files, join_path(path, entry.name));
        }
    }
    (void)files.remove(path);
}

// The previous-version listing for an installation that has no manifest: its top-level files
// and the files inside the top-level folders that the update writes into.
std::error_code write_previous_version_listing(FileOperations& files, const PathSet& staged,
                                               const std::string& installation_folder,
                                               const std::string& backup_folder) {
    std::vector<std::string> tops;
    for (const RelativePath& path : staged) {
        if (path.size() >= 2) {
            tops.push_back(path.front());
        }
    }
    const auto is_top = [&](const std::string& name) {
        for (const std::string& top : tops) {
            if (top == name) {
                return true;
            }
        }
        return false;
    };

    std::vector<FolderEntry> entries;
    if (files.list_folder(installation_folder, entries)) {
        return generic_error(std::errc::io_error);
    }
    std::string listing;
    for (const FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (has_non_ascii(name) || name.starts_with('.') || is_user_data_path({name})) {
            continue;
        }
        if (entry.kind == FileKind::Regular) {
            listing += name;
            listing += '\n';
        } else if (is_top(name)) {
            RelativePath relative{name};
            // A folder that cannot be listed to its end keeps what was listed before.
            (void)walk_folder(files, join_path(installation_folder, name), relative,
                              [&](const RelativePath& path, const FolderEntry& inner) {
                                  const std::string text = path_text(path);
                                  if (inner.kind == FileKind::Regular && !has_non_ascii(text)) {
                                      listing += text;
                                      listing += '\n';
                                  }
                                  return std::error_code();
                              });
        }
    }
    if (files.write_file(join_path(backup_folder, kManifestName), listing)) {
        return generic_error(std::errc::io_error);
    }
    return {};
}

}  // namespace

bool has_leftover_backup(FileOperations& files, const std::string& installation_folder) {
    const std::string backup = join_path(installation_folder, kBackupTmpName);
    const FileStatus status = files.status(backup);
    if (status.kind == FileKind::NotFound) {
        return false;
    }
    if (status.kind != FileKind::Directory) {
        return true;
    }
    std::vector<FolderEntry> entries;
    if (files.list_folder(backup, entries)) {
        return true;
    }
    return !entries.empty();
}

std::error_code list_staged_files(FileOperations& files, const std::string& staging_folder,
                                  PathSet& staged) {
    staged.clear();
    RelativePath relative;
    return walk_folder(files, staging_folder, relative,
                       [&](const RelativePath& path, const FolderEntry& entry) {
                           if (entry.kind != FileKind::Regular || is_user_data_path(path) ||
                               (path.size() == 1 && path.front() == kManifestName)) {
                               return std::error_code();
                           }
                           for (const std::string& component : path) {
                               if (!fits_manifest_line(component)) {
                                   return generic_error(std::errc::illegal_byte_sequence);
                               }
                           }
                           staged.insert(path);
                           return std::error_code();
                       });
}

std::error_code move_with_retry(TransactionServices services, const std::string& from,
                                const std::string& to) {
    if (std::error_code error = services.files.create_folders(parent_folder(to))) {
        return error;
    }
    std::error_code last;
    for (uint32_t attempt = 0; attempt < kMoveAttempts; ++attempt) {
        last = services.files.rename_replace(from, to);
        if (!last) {
            return {};
        }
        if (last == std::errc::cross_device_link) {
            last = services.files.copy_file_replace(from, to);
            if (!last) {
                return services.files.remove(from);
            }
        }
        services.sleeper.sleep_ms(kMoveRetryPauseMs);
    }
    return last;
}

bool roll_back(TransactionServices services, const RollbackContext& context) {
    bool complete = true;
    for (auto record = context.moves.rbegin(); record != context.moves.rend(); ++record) {
        const RelativePath& path = record->relative_path;
        if (record->installed) {
            // A file the update added that cannot go back to the staging folder stays in the
            // installation; the previous version is whole either way.
            (void)move_with_retry(services, join_path(context.installation_folder, path),
                                  join_path(context.staging_folder, path));
        }
        if (record->backed_up) {
            // Whatever stands at this path now was made by the update, since the previous
            // entry was moved away: where a file became a folder, the files installed in it
            // have gone back already, and its empty folders would keep the file out.
            const std::string target = join_path(context.installation_folder, path);
            remove_empty_folders(services.files, target);
            if (move_with_retry(services, join_path(context.backup_tmp_folder, path), target)) {
                complete = false;
            }
        }
    }
    if (complete) {
        (void)services.files.remove_all(context.backup_tmp_folder);
    }
    return complete;
}

bool install_staged_update(TransactionServices services, const std::string& staging_folder,
                           const std::string& installation_folder, std::error_code& error) {
    FileOperations& files = services.files;
    const std::string& staging = staging_folder;
    const std::string& installation = installation_folder;
    const std::string backup = join_path(installation, kBackupTmpName);
    const auto fail = [&](std::error_code code) {
        error = code;
        return false;
    };

    if (has_leftover_backup(files, installation)) {
        return fail(generic_error(std::errc::file_exists));
    }

    PathSet staged;
    if (std::error_code listing = list_staged_files(files, staging, staged)) {
        return fail(listing);
    }
    if (staged.empty()) {
        return fail(generic_error(std::errc::invalid_argument));
    }

    PathSet new_version = read_manifest(files, staging);
    if (new_version.empty()) {
        new_version = staged;
        if (files.write_file(join_path(staging, kManifestName), manifest_text(staged))) {
            return fail(generic_error(std::errc::io_error));
        }
    }
    staged.insert(RelativePath{std::string(kManifestName)});

    const PathSet old_version = read_manifest(files, installation);
    std::vector<RelativePath> obsolete;
    for (const RelativePath& path : old_version) {
        if (!new_version.contains(path) && !is_user_data_path(path)) {
            obsolete.push_back(path);
        }
    }

    if (std::error_code removal = files.remove(backup)) {
        return fail(removal);
    }
    if (std::error_code creation = files.create_folders(backup)) {
        return fail(creation);
    }
    if (old_version.empty()) {
        if (std::error_code listing =
                write_previous_version_listing(files, staged, installation, backup)) {
            (void)files.remove_all(backup);
            return fail(listing);
        }
    }

    std::vector<MoveRecord> moves;
    const RollbackContext context{moves, installation, staging, backup};
    const auto undo = [&](std::error_code code) {
        roll_back(services, context);
        return fail(code);
    };

    for (const RelativePath& path : obsolete) {
        const std::string current = join_path(installation, path);
        // A path that leads out of the installation through a link names none of its files.
        if (check_no_link_between(files, installation, path) ||
            !exists_counting_unreadable_as_absent(files, current)) {
            continue;
        }
        if (std::error_code move = move_with_retry(services, current, join_path(backup, path))) {
            return undo(move);
        }
        moves.push_back({path, true, false});
    }

    for (const RelativePath& path : staged) {
        const std::string current = join_path(installation, path);
        // A staged file is never written through a link that leads out of the installation.
        if (std::error_code outside = check_no_link_between(files, installation, path)) {
            return undo(outside);
        }
        bool backed_up = false;
        if (exists_counting_unreadable_as_absent(files, current)) {
            if (std::error_code move =
                    move_with_retry(services, current, join_path(backup, path))) {
                return undo(move);
            }
            backed_up = true;
        }
        moves.push_back({path, backed_up, false});
        if (std::error_code move = move_with_retry(services, join_path(staging, path), current)) {
            return undo(move);
        }
        moves.back().installed = true;
    }

    // The update is in place; failures while tidying up change nothing of that.
    const std::string kept_backup = join_path(installation, kBackupName);
    (void)files.remove_all(kept_backup);
    (void)files.rename_replace(backup, kept_backup);
    std::error_code same_error;
    if (!files.same_object(staging, kept_backup, same_error) || same_error) {
        (void)files.remove_all(staging);
    }
    error.clear();
    return true;
}

}  // namespace ordwick::update_helper
