#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

// Where a client's path may lead, decided in one place: every command that
// names a path asks Resolve, and serves what it is given or sends the
// refusal it is given. Nothing outside the start folder is reached (no
// ".." above it, no link that leads out), hidden and system entries are
// served by no command, and each command finds only the kind of entry it
// works on.

// What the path is wanted for; each purpose has its own rule of what may be
// found at the end of the path.
enum class EPathPurpose {
    ReadFile,      // RETR: an ordinary file
    WriteFile,     // STOR: an ordinary file, or nothing yet; no hidden name
    Delete,        // DELE: an ordinary file
    SetTime,       // MFMT: an ordinary file
    Size,          // SIZE: an ordinary file, with its length
    Digest,        // MD5: anything but a folder (what cannot be read fails there)
    MakeFolder,    // MKD: a name that is not hidden
    RemoveFolder,  // RMD: a served folder below the root
    RenameSource,  // RNFR: an ordinary file or a served folder below the root
    RenameTarget,  // RNTO: a name below the root that is not hidden
    ChangeFolder,  // CWD: a served folder; ".." walks up, never above the root
    List,          // LIST, NLST: a served folder (its entries), or a file pattern
};

struct CResolvedPath {
    bool bAllowed = false;
    // The reply that refuses the path, when not allowed.
    const char* pszRefusal = nullptr;
    // The native path (for List: the search pattern).
    std::string strPath;
    // From the root, names joined by '/'; empty for the root itself.
    std::string strRelative;
    // What the look at the entry found: its attributes (WriteFile), its
    // length (Size, Digest).
    uint32_t dwAttributes = platform::kInvalidFileAttributes;
    uint64_t nSize = 0;
};

class CPathPolicy {
public:
    // The reply to every path refused.
    static const char* const kRefusal;

    // strStartDir: the root as configured; strRealStartDir: the same with
    // links resolved (empty: nothing is inside).
    CPathPolicy(std::string strStartDir, std::string strRealStartDir)
        : m_strStartDir(std::move(strStartDir)), m_strRealStartDir(std::move(strRealStartDir)) {}

    // The path strArgument names for ePurpose: from the root when it begins
    // with a separator, else from the current folder.
    CResolvedPath Resolve(const std::string& strArgument, EPathPurpose ePurpose) const;

    // Whether an entry that a search of strDirectory found is listed: an
    // ordinary file or a served folder, not one a link takes out of the root.
    bool IsListed(const std::string& strDirectory, const platform::CFileInfo& info) const;

    // The current folder from the root, names joined by '/'; empty for the
    // root. Set only to what Resolve gave for ChangeFolder.
    const std::string& GetCurrentFolder() const { return m_strCurrentDir; }
    void SetCurrentFolder(std::string strRelative) { m_strCurrentDir = std::move(strRelative); }
    // The folder above; the root is its own parent.
    void GoUp();

    // A path from the root (strRelative of a resolved path) as the log
    // shows it: "/" and its names, readable and of bounded length.
    static std::string ShownPath(const std::string& strRelative);

private:
    // The path below the root that strArgument names, whatever is there.
    // False when it would leave the root (a ".." component, a link that
    // points out) or pass through a hidden or system folder.
    bool ResolveBelowRoot(const std::string& strArgument, std::string& strPath,
                          std::string& strRelative) const;
    // The folder CWD names: "." and ".." are walked, never above the root.
    bool WalkFolder(const std::string& strArgument, std::string& strRelative) const;
    CResolvedPath ChangeFolder(const std::string& strArgument) const;
    CResolvedPath ListPattern(const std::string& strArgument) const;

    std::string m_strStartDir;
    std::string m_strRealStartDir;
    std::string m_strCurrentDir;
};
