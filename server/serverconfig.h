#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/messages.h"
#include "server/ftpserver/ftpserver.h"

// TandrelServer's configuration file, the settings file beside the program:
//
//   [TandrelServer]        optional; Version = Quillon 3.2 | 3.3 | 4.1
//   [TCP]                  Port (digits, or "BT" for Bluetooth), StartDir,
//                          Welcome, Log (macros expanded when loaded),
//                          PassivePorts (first-last), PassiveAddress (IPv4),
//                          TlsCertificate, TlsKey (PEM files), TlsRequired,
//                          TlsRequireReuse, LogKeep
//                          (Yes or No)
//   [USER]                 User, Pwd; every [USER] section adds one account
//
// Sections may repeat and come in any order; a later value overwrites an
// earlier one. Values are stored unchecked: the dialog checks port and texts
// when it takes them over, and the engine copes with an empty user list.
class CFileSyncServerConfig {
public:
    // Resets every value, then reads and parses the file at strPath. Each
    // line the parser cannot use is shown through sink with the file name and
    // the line number, and the parse goes on; an invalid Version or Port is
    // shown and ends the parse. Returns false when the file cannot be read
    // (nothing is shown: the caller reports it with the full path) or the
    // parse ended early. Values set before the line that ended it are kept,
    // but the caller must treat the whole load as failed.
    bool Load(const std::string& strPath, CMessageSink& sink);

    const std::string& GetFilePath() const { return m_strFilePath; }
    const std::vector<std::string>& GetLines() const { return m_lines; }

    std::string GetStartDir() const { return m_strStartDir; }
    std::string GetWelcome() const { return m_strWelcome; }
    std::string GetLogFile() const { return m_strLogFile; }
    // Whether the log file keeps what earlier starts wrote ([TCP]
    // LogKeep=Yes); else it is emptied at each start.
    bool IsLogKept() const { return m_bLogKept; }
    // Where passive data connections are listened for; an invalid
    // PassivePorts or PassiveAddress ends the parse like an invalid Port.
    const CPassiveSettings& GetPassiveSettings() const { return m_passive; }
    // TLS: offered when a certificate is named (the key may be in the same
    // file), required when TlsRequired=Yes.
    std::string GetTlsCertificate() const { return m_strTlsCertificate; }
    std::string GetTlsKey() const {
        return m_strTlsKey.empty() ? m_strTlsCertificate : m_strTlsKey;
    }
    bool IsTlsRequired() const { return m_bTlsRequired; }
    // Whether a protected data connection must take up its command
    // connection's TLS session; TlsRequireReuse=No lets clients that cannot
    // in, at the risk that anyone who reaches the data port first opens it.
    bool IsTlsReuseRequired() const { return m_bTlsRequireReuse; }
    // Whether TlsKey names the key's own file.
    bool HasTlsKey() const { return !m_strTlsKey.empty(); }
    // How many sessions the server runs at once ([TCP] MaxSessions, 1 to
    // 256); 1 without the key.
    int GetMaxSessions() const { return m_nMaxSessions; }
    void SetStartDir(const std::string& strStartDir) { m_strStartDir = strStartDir; }
    void SetWelcome(const std::string& strWelcome) { m_strWelcome = strWelcome; }
    void SetLogFile(const std::string& strLogFile) { m_strLogFile = strLogFile; }

    // The configuration holds no single user or password, only the accounts,
    // so these replace the name or password of the account at nUser; false
    // (nothing changed) when there is no such account. A password set here
    // counts as written.
    bool SetUser(size_t nUser, const std::string& strUser);
    bool SetPwd(size_t nUser, const std::string& strPwd);

    // The accounts the engine may let in: every account but those whose
    // [USER] section has no Pwd line. Such a section (a misspelt
    // "Password=", say) would otherwise open its account to an empty
    // password.
    std::vector<CFileSyncServerUser> GetLoginUsers() const;
    // What the operator is told when the server starts, one line per
    // account: "No Pwd line for user '<name>': this account cannot log in",
    // and "Empty Pwd for user '<name>': this account logs in without a
    // password" for a Pwd line with nothing after the '='. A Pwd that
    // starts like a hash but cannot be read as one gives "Malformed Pwd hash
    // for user '<name>': this account cannot log in"; any other non-empty
    // Pwd that is not hashed gives "Clear-text Pwd for user '<name>':
    // TandrelServer -hashpwd makes a hashed one".
    std::vector<std::string> GetAccountWarnings() const;

private:
    bool ParseLines(const std::string& strPath, CMessageSink& sink);

    std::string m_strFilePath;       // the path given to the last Load
    std::vector<std::string> m_lines;  // trimmed lines of the last file read

public:
    // The dialog reads and sets these directly.
    bool m_bBluetooth = false;  // the port was given as "BT"
    int m_nPort = -1;           // -1: not given, or Bluetooth mode

private:
    std::string m_strStartDir;
    std::string m_strWelcome;
    std::string m_strLogFile;  // macros already expanded; empty: no log file
    CPassiveSettings m_passive;
    std::string m_strTlsCertificate;
    std::string m_strTlsKey;
    bool m_bTlsRequired = false;
    bool m_bTlsRequireReuse = true;
    bool m_bLogKept = false;
    int m_nMaxSessions = 1;

public:
    // One account per [USER] section, in file order. Reloading empties and
    // refills it; the engine works on its own copy, so that is safe while a
    // server runs.
    std::vector<CFileSyncServerUser> m_users;

private:
    // Whether the account at the same index had its password written (a Pwd
    // line, or SetPwd). Accounts added to m_users by other means count as
    // written.
    std::vector<bool> m_bPasswordWritten;
    bool IsPasswordWritten(size_t nUser) const {
        return nUser >= m_bPasswordWritten.size() || m_bPasswordWritten[nUser];
    }
};
