/*
 * Holds the fixed reply lines that the session sends, each a three-digit FTP reply code followed
 * by its text. The files of CFtpSession share them as constants. A reply that differs by code sits
 * beside its near twins, so a sender can pick between them by name.
 */
#pragma once

// The session's own replies, shared by the files of CFtpSession.
namespace ftpreplies {

inline constexpr const char* kReplyDone = "200 Done";
inline constexpr const char* kReplyOpening = "150 File status Ok, opening data connection.";
inline constexpr const char* kReplyAlreadyOpen = "125 Data connection already open; transfer starting.";
// 226 ends a transfer over a data connection. 250 completes an action that used no data
// connection.
inline constexpr const char* kReplyTransferred = "226 Closing data connection. Requested file action successful.";
inline constexpr const char* kReplyCompleted = "250 Requested file action completed.";
inline constexpr const char* kReplyNoDataConnection = "425 Cannot open data connection.";
inline constexpr const char* kReplyAborted = "426 Connection closed; transfer aborted.";
inline constexpr const char* kReplyActionAborted = "552 Requested file action aborted.";
inline constexpr const char* kReplyBadRestart = "554 Requested action not taken: invalid REST parameter.";
inline constexpr const char* kReplySyntaxError = "501 Syntax error in parameters or arguments.";
inline constexpr const char* kReplyBadSequence = "503 Bad sequence of commands.";
inline constexpr const char* kReplyBadParameter = "504 Command not implemented for that parameter.";
inline constexpr const char* kReplyClosing = "221 Service closing control connection.";

}  // namespace ftpreplies
