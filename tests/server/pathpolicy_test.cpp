#include "server/ftpserver/pathpolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/fsutil.h"
#include "tests/support/tempdir.h"

namespace {

const std::string kRefused = "550 Requested action not taken. File or directory unavailable.";

// A root with one of each kind of entry the policy tells apart: a file, a
// folder with a file, hidden ones, links that lead out, a FIFO.
class PathPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.WriteFile("file.txt", "12345"));
        ASSERT_TRUE(testsupport::MakeFolder(m_root.Join("sub")));
        ASSERT_TRUE(m_root.WriteFile("sub/inner.txt", "in"));
        ASSERT_TRUE(m_root.WriteFile(".dot", "d"));
        ASSERT_TRUE(testsupport::MakeHidden(m_root.Join(".dot")));
        ASSERT_TRUE(testsupport::MakeFolder(m_root.Join(".hidden")));
        ASSERT_TRUE(m_root.WriteFile(".hidden/x.txt", "x"));
        ASSERT_TRUE(testsupport::MakeHidden(m_root.Join(".hidden")));
        ASSERT_TRUE(m_outside.WriteFile("secret.txt", "outside"));
        m_bLinks = testsupport::MakeLink(m_outside.Path(), m_root.Join("out")) &&
                   testsupport::MakeLink(m_outside.Join("secret.txt"), m_root.Join("linkfile"));
        m_bFifo = testsupport::kHasFifos && testsupport::MakeFifo(m_root.Join("pipe"));
        ASSERT_TRUE(platform::GetRealPath(m_root.Path(), m_strRealRoot));
    }

    CPathPolicy MakePolicy(const std::string& strCurrent) const {
        CPathPolicy policy(m_root.Path(), m_strRealRoot);
        policy.SetCurrentFolder(strCurrent);
        return policy;
    }

    testsupport::CTempDir m_root;
    testsupport::CTempDir m_outside;
    std::string m_strRealRoot;
    bool m_bLinks = false;
    bool m_bFifo = false;
};

enum ENeeds { kAlways, kLinks, kFifo };

struct Case {
    EPathPurpose ePurpose;
    std::string strArgument;
    // Allowed: the path from the root it gives (for List: the search
    // pattern, from the root); refused: empty.
    const char* pszAllowed;
    std::string strCurrent = "";
    ENeeds eNeeds = kAlways;
};

TEST_F(PathPolicyTest, EachPurposeFindsOnlyWhatItMayServe) {
    using P = EPathPurpose;
    const Case cases[] = {
        // Fetch and delete: ordinary files below the root, nothing else.
        {P::ReadFile, "file.txt", "file.txt"},
        {P::ReadFile, "/file.txt", "file.txt"},
        {P::ReadFile, "//file.txt//", "file.txt"},
        {P::ReadFile, "inner.txt", "sub/inner.txt", "sub"},
        {P::ReadFile, "/file.txt", "file.txt", "sub"},
        {P::ReadFile, "sub", nullptr},
        {P::ReadFile, "missing", nullptr},
        {P::ReadFile, ".dot", nullptr},
        {P::ReadFile, ".hidden/x.txt", nullptr},
        {P::ReadFile, "/.hidden/x.txt", nullptr},
        {P::ReadFile, "./.hidden\\x.txt", nullptr},
        {P::ReadFile, "../file.txt", nullptr},
        {P::ReadFile, "sub/../file.txt", nullptr},
        {P::ReadFile, "..", nullptr, "sub"},
        {P::ReadFile, "out/secret.txt", nullptr, "", kLinks},
        {P::ReadFile, "linkfile", nullptr, "", kLinks},
        {P::ReadFile, "pipe", nullptr, "", kFifo},
        {P::Delete, "file.txt", "file.txt"},
        {P::Delete, "sub", nullptr},
        {P::Delete, ".dot", nullptr},
        {P::Delete, "linkfile", nullptr, "", kLinks},
        // Upload: an ordinary file or nothing yet, under a name that is not
        // hidden. A missing folder on the way is for the upload to find.
        {P::WriteFile, "new.txt", "new.txt"},
        {P::WriteFile, "file.txt", "file.txt"},
        {P::WriteFile, "sub/new.txt", "sub/new.txt"},
        {P::WriteFile, "missing/new.txt", "missing/new.txt"},
        {P::WriteFile, "sub", nullptr},
        {P::WriteFile, ".dot", nullptr},
        {P::WriteFile, ".new", nullptr},
        {P::WriteFile, "sub/.new", nullptr},
        {P::WriteFile, "\\.new", nullptr},
        {P::WriteFile, ".hidden/new.txt", nullptr},
        {P::WriteFile, "out/new.txt", nullptr, "", kLinks},
        {P::WriteFile, "pipe", nullptr, "", kFifo},
        // Size: ordinary files only.
        {P::Size, "file.txt", "file.txt"},
        {P::Size, "sub", nullptr},
        {P::Size, ".dot", nullptr},
        {P::Size, "missing", nullptr},
        {P::Size, "pipe", nullptr, "", kFifo},
        // Digest: anything but a folder; what cannot be read fails when it
        // is read. A hidden file at the top is digested, as before.
        {P::Digest, "file.txt", "file.txt"},
        {P::Digest, "missing", "missing"},
        {P::Digest, "", ""},
        {P::Digest, ".dot", ".dot"},
        {P::Digest, "sub", nullptr},
        {P::Digest, ".hidden/x.txt", nullptr},
        {P::Digest, "../file.txt", nullptr},
        {P::Digest, "out/secret.txt", nullptr, "", kLinks},
        // Folders are made under names that are not hidden, and removed
        // below the root only when they are served.
        {P::MakeFolder, "new", "new"},
        {P::MakeFolder, "/sub/new", "sub/new", "sub"},
        {P::MakeFolder, "new", "sub/new", "sub"},
        {P::MakeFolder, ".new", nullptr},
        {P::MakeFolder, "sub/.new", nullptr},
        {P::MakeFolder, "sub/", nullptr},
        {P::MakeFolder, "", nullptr},
        {P::MakeFolder, ".hidden/new", nullptr},
        {P::MakeFolder, "out/new", nullptr, "", kLinks},
        {P::RemoveFolder, "sub", "sub"},
        {P::RemoveFolder, "file.txt", nullptr},
        {P::RemoveFolder, "/", nullptr},
        {P::RemoveFolder, "", nullptr},
        {P::RemoveFolder, ".hidden", nullptr},
        {P::RemoveFolder, "out", nullptr, "", kLinks},
        // Rename: from a served file or folder, to a new name that is not
        // hidden, both below the root.
        {P::RenameSource, "file.txt", "file.txt"},
        {P::RenameSource, "sub", "sub"},
        {P::RenameSource, "/", nullptr},
        {P::RenameSource, ".dot", nullptr},
        {P::RenameSource, ".hidden", nullptr},
        {P::RenameSource, "missing", nullptr},
        {P::RenameSource, "pipe", nullptr, "", kFifo},
        {P::RenameTarget, "new.txt", "new.txt"},
        {P::RenameTarget, "new.txt", "sub/new.txt", "sub"},
        {P::RenameTarget, ".new", nullptr},
        {P::RenameTarget, "sub/", nullptr},
        {P::RenameTarget, "/", nullptr},
        {P::RenameTarget, ".hidden/new.txt", nullptr},
        // The current folder: ".." walks up, never above the root.
        {P::ChangeFolder, "sub", "sub"},
        {P::ChangeFolder, "/", ""},
        {P::ChangeFolder, "sub/..", ""},
        {P::ChangeFolder, "..", "", "sub"},
        {P::ChangeFolder, "./sub/.", "sub"},
        {P::ChangeFolder, "..", nullptr},
        {P::ChangeFolder, "", nullptr},
        {P::ChangeFolder, "file.txt", nullptr},
        {P::ChangeFolder, "missing", nullptr},
        {P::ChangeFolder, ".hidden", nullptr},
        {P::ChangeFolder, "inner.txt", nullptr, "sub"},
        {P::ChangeFolder, "out", nullptr, "", kLinks},
        // Listing: a served folder's entries, or a file pattern.
        {P::List, "", "*.*"},
        {P::List, "/", "*.*"},
        {P::List, "\\", "*.*"},
        {P::List, "", "sub/*.*", "sub"},
        {P::List, "sub", "sub/*.*"},
        {P::List, "/sub/", "sub/*.*"},
        {P::List, "file.txt", "file.txt"},
        {P::List, "*.txt", "*.txt"},
        {P::List, ".hidden", nullptr},
        {P::List, ".hidden/x.txt", nullptr},
        {P::List, "../x", nullptr},
        {P::List, "out", nullptr, "", kLinks},
    };
    for (const Case& c : cases) {
        if ((c.eNeeds == kLinks && !m_bLinks) || (c.eNeeds == kFifo && !m_bFifo)) {
            continue;
        }
        const CPathPolicy policy = MakePolicy(c.strCurrent);
        const CResolvedPath resolved = policy.Resolve(c.strArgument, c.ePurpose);
        const std::string strCase = std::to_string(static_cast<int>(c.ePurpose)) + " '" +
                                    c.strArgument + "' in '" + c.strCurrent + "'";
        if (c.pszAllowed == nullptr) {
            EXPECT_FALSE(resolved.bAllowed) << strCase;
            EXPECT_EQ(resolved.pszRefusal != nullptr ? resolved.pszRefusal : "", kRefused)
                << strCase;
            continue;
        }
        ASSERT_TRUE(resolved.bAllowed) << strCase;
        EXPECT_EQ(resolved.strPath, m_root.Path() + "/" + c.pszAllowed) << strCase;
        if (c.ePurpose != EPathPurpose::List) {
            EXPECT_EQ(resolved.strRelative, c.pszAllowed) << strCase;
        }
    }
}

TEST_F(PathPolicyTest, TheLookAtTheEntryIsGivenToTheCommand) {
    const CPathPolicy policy = MakePolicy("");
    EXPECT_EQ(policy.Resolve("file.txt", EPathPurpose::Size).nSize, 5u);
    EXPECT_EQ(policy.Resolve("file.txt", EPathPurpose::Digest).nSize, 5u);
    // An upload learns whether it replaces a file, and a read-only one.
    EXPECT_EQ(policy.Resolve("new.txt", EPathPurpose::WriteFile).dwAttributes,
              platform::kInvalidFileAttributes);
    ASSERT_TRUE(testsupport::MakeReadOnly(m_root.Join("file.txt")));
    EXPECT_NE(policy.Resolve("file.txt", EPathPurpose::WriteFile).dwAttributes &
                  platform::kFileAttributeReadOnly,
              0u);
}

TEST_F(PathPolicyTest, TheCurrentFolderGoesUpToTheRootAndNoFurther) {
    CPathPolicy policy = MakePolicy("sub/deeper");
    policy.GoUp();
    EXPECT_EQ(policy.GetCurrentFolder(), "sub");
    policy.GoUp();
    EXPECT_EQ(policy.GetCurrentFolder(), "");
    policy.GoUp();
    EXPECT_EQ(policy.GetCurrentFolder(), "");
}

TEST_F(PathPolicyTest, AListingShowsOnlyServedEntries) {
    const CPathPolicy policy = MakePolicy("");
    std::vector<std::string> listed;
    for (const platform::CFileInfo& info : platform::FindFiles(m_root.Path() + "/*.*")) {
        if (policy.IsListed(m_root.Path(), info)) {
            listed.push_back(info.strName);
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"file.txt", "sub"}));
}

}  // namespace
