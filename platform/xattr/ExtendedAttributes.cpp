/*
 * Wraps the Linux extended attribute calls so that paths and descriptors share one implementation.
 * Each public function packs its first argument into a Target and hands it to getValue, setValue,
 * removeValue or listNames, which pick the matching system call. Names pass through fullName
 * before the kernel sees them, and a failed call goes through failure, which turns errno into an
 * Error. Nothing is kept between calls.
 */
#include "platform/xattr/ExtendedAttributes.h"

#include <cerrno>
#include <sys/xattr.h>
#include <variant>

namespace ov::xattr {
namespace {

// fullName adds this prefix and listNames strips it, so a listed name can be passed straight back
// to get or remove.
constexpr std::string_view kUserPrefix = "user.";

// The target of a call: a path (never followed when it is a link) or an open descriptor.
using Target = std::variant<const std::filesystem::path*, int>;

std::string describe(const Target& target)
{
    if (auto* path = std::get_if<const std::filesystem::path*>(&target))
        return (*path)->string();
    return "fd " + std::to_string(std::get<int>(target));
}

// Takes errno as a value, so building the text here cannot disturb it. Reading "a" through
// descriptor 7 gives "get user.a of fd 7"; a listing passes "*" as its name.
std::unexpected<Error> failure(int errnum, std::string_view operation, const Target& target, std::string_view name)
{
    const std::string where = std::string(operation) + " user." + std::string(name) + " of " + describe(target);
    if (errnum == ENOTSUP)
        return fail(std::string(kXattrErrorDomain), kNotSupported, "extended attributes are not supported: " + where);
    if (errnum == ENODATA)
        return fail(std::string(kXattrErrorDomain), kNoSuchAttribute, "no such attribute: " + where);
    return failPosix(errnum, where);
}

// The kernel takes the name as a C string, so a name holding a NUL would be cut there and address
// another attribute: "a\0b" would become user.a.
Expected<std::string> fullName(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return fail(std::string(kXattrErrorDomain), kInvalidName, "invalid attribute name");
    return std::string(kUserPrefix) + std::string(name);
}

// A null buffer with size 0 asks only for the length. The result is -1 with errno set on failure,
// which callers must read before making another call.
ssize_t doGet(const Target& target, const char* name, void* value, std::size_t size)
{
    if (auto* path = std::get_if<const std::filesystem::path*>(&target))
        return ::lgetxattr((*path)->c_str(), name, value, size);
    return ::fgetxattr(std::get<int>(target), name, value, size);
}

ssize_t doList(const Target& target, char* list, std::size_t size)
{
    if (auto* path = std::get_if<const std::filesystem::path*>(&target))
        return ::llistxattr((*path)->c_str(), list, size);
    return ::flistxattr(std::get<int>(target), list, size);
}

Expected<std::vector<std::uint8_t>> getValue(const Target& target, std::string_view name, std::size_t maxSize)
{
    OV_TRY_ASSIGN(full, fullName(name));
    // The size is asked first; a value that grows between the two calls gives ERANGE and is asked
    // again, a few times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = doGet(target, full.c_str(), nullptr, 0);
        if (size < 0)
            return failure(errno, "get", target, name);
        // The limit is tested in every round and before the buffer is allocated. A value exactly
        // as long as maxSize passes; 100 bytes against a limit of 99 do not.
        if (static_cast<std::size_t>(size) > maxSize)
            return fail(std::string(kXattrErrorDomain), kTooLarge,
                        "attribute user." + std::string(name) + " of " + describe(target) + " is larger than " +
                            std::to_string(maxSize) + " bytes");
        std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
        ssize_t read = doGet(target, full.c_str(), value.data(), value.size());
        if (read >= 0) {
            // The value may have shrunk since its size was asked, so only the bytes really read
            // are kept.
            value.resize(static_cast<std::size_t>(read));
            return value;
        }
        if (errno != ERANGE)
            return failure(errno, "get", target, name);
    }
    // Four rounds in a row met a growing value; the caller gets ERANGE as a POSIX error.
    return failure(ERANGE, "get", target, name);
}

// The flags argument of 0 lets one call both create an absent attribute and replace an existing
// one.
Expected<void> setValue(const Target& target, std::string_view name, std::span<const std::uint8_t> value)
{
    OV_TRY_ASSIGN(full, fullName(name));
    int rc = 0;
    if (auto* path = std::get_if<const std::filesystem::path*>(&target))
        rc = ::lsetxattr((*path)->c_str(), full.c_str(), value.data(), value.size(), 0);
    else
        rc = ::fsetxattr(std::get<int>(target), full.c_str(), value.data(), value.size(), 0);
    if (rc != 0)
        return failure(errno, "set", target, name);
    return {};
}

Expected<void> removeValue(const Target& target, std::string_view name)
{
    OV_TRY_ASSIGN(full, fullName(name));
    int rc = 0;
    if (auto* path = std::get_if<const std::filesystem::path*>(&target))
        rc = ::lremovexattr((*path)->c_str(), full.c_str());
    else
        rc = ::fremovexattr(std::get<int>(target), full.c_str());
    if (rc != 0)
        return failure(errno, "remove", target, name);
    return {};
}

// The kernel returns the names one after another, each ended by a NUL, and they keep that order:
// "user.a\0security.x\0user.b\0" gives a and b.
Expected<std::vector<std::string>> listNames(const Target& target)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = doList(target, nullptr, 0);
        if (size < 0)
            return failure(errno, "list", target, "*");
        std::string names(static_cast<std::size_t>(size), '\0');
        ssize_t read = doList(target, names.data(), names.size());
        if (read < 0) {
            if (errno == ERANGE)
                continue;
            return failure(errno, "list", target, "*");
        }
        names.resize(static_cast<std::size_t>(read));
        std::vector<std::string> result;
        std::string_view rest = names;
        while (!rest.empty()) {
            std::string_view one = rest.substr(0, rest.find('\0'));
            // The extra 1 skips the NUL. Should the last name lack one, find gives npos, the name
            // takes the whole rest, and min stops the prefix from exceeding what is left: 6
            // characters remaining remove 6, not 7.
            rest.remove_prefix(std::min(rest.size(), one.size() + 1));
            if (one.starts_with(kUserPrefix) && one.size() > kUserPrefix.size())
                result.emplace_back(one.substr(kUserPrefix.size()));
        }
        return result;
    }
    return failure(ERANGE, "list", target, "*");
}

}  // namespace

// Target holds just the address of path, which suffices because the helper is done before this
// returns.
Expected<std::vector<std::uint8_t>> get(const std::filesystem::path& path, std::string_view name, std::size_t maxSize)
{
    return getValue(Target(&path), name, maxSize);
}

Expected<void> set(const std::filesystem::path& path, std::string_view name, std::span<const std::uint8_t> value)
{
    return setValue(Target(&path), name, value);
}

Expected<void> remove(const std::filesystem::path& path, std::string_view name)
{
    return removeValue(Target(&path), name);
}

Expected<std::vector<std::string>> list(const std::filesystem::path& path)
{
    return listNames(Target(&path));
}

// The descriptor stays the caller's: it is neither closed nor kept.
Expected<std::vector<std::uint8_t>> get(int fd, std::string_view name, std::size_t maxSize)
{
    return getValue(Target(fd), name, maxSize);
}

Expected<void> set(int fd, std::string_view name, std::span<const std::uint8_t> value)
{
    return setValue(Target(fd), name, value);
}

Expected<void> remove(int fd, std::string_view name)
{
    return removeValue(Target(fd), name);
}

Expected<std::vector<std::string>> list(int fd)
{
    return listNames(Target(fd));
}

}  // namespace ov::xattr
