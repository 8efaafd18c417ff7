/*
 * Supplies the wording and help links for managing one computer: its state, its actions and the
 * outcome of streamer updates. Some texts are complete, while others are templates whose %1 or %2
 * the caller must fill, so a rewording has to keep the markers. Links are joined from a scheme,
 * the host given by ServiceHostName and a path while static objects are built, so overriding the
 * support host moves them together. Constants that copy another one must stay below it. The texts
 * are QString except for the three status placeholders, which are std::string, and the session
 * forms, which are C strings.
 */
#pragma once
// Texts of the computer settings window: status placeholders, the
// informative texts of its confirmations and the support-article links.
#include <QString>
#include <string>

#include "constants/ServiceHosts.h"

// A std::string, like the next two, so it has to be converted before it is used where a QString is
// needed.
inline const std::string kTextNaUpdateStreamer = "N/A (Update streamer to enable)";
inline const std::string kTextNa = "N/A";
inline const std::string kTextAtLoginScreen = "Device is at login screen";

// Each notice keeps its own wording: the wake-up notice says "You will need"
// plainly, the others say "You may need" in parentheses.
inline const QString kNoticeWakeUp = QStringLiteral(
    "It may take several minutes for the computer to wake up. Once the computer becomes ready "
    "for remote connection, its status on the computer list will change to online. You will "
    "need to refresh the computer list manually to see the change.");
inline const QString kNoticeGoOffline = QStringLiteral(
    "Your computer will go offline for a short period of time. Once the computer becomes ready "
    "for remote connection, its status on the computer list will change to online. (You may "
    "need to refresh the computer list manually to see the change.)");
inline const QString kNoticeNormalReboot = QStringLiteral(
    "It may take several minutes for the computer to reboot. Once the computer becomes ready "
    "for remote connection, its status on the computer list will change to online. (You may "
    "need to refresh the computer list manually to see the change.)");
// A copy of the normal-reboot notice, so editing that text changes both. It must stay below its
// source, which has to be built first.
inline const QString kNoticeSafeModeReboot = kNoticeNormalReboot;

// Support article on why the streamer cannot be updated. The update-status
// links (201, 202) serve in every edition; the self-hosted pair is unused.
inline const QString kUrlUpdateStreamerHelp = QStringLiteral("https://") +
                                              ServiceHostName(ServiceHost::kSupport) +
                                              QStringLiteral("/articles/streamer-update");
inline const QString kUrlUpdateStreamerHelpHostline1 = kUrlUpdateStreamerHelp;
inline const QString kUrlUpdateStreamerHelpHostline2 = kUrlUpdateStreamerHelp;
// Named after update status 201, whose message is kTextUpdate201. It copies the common article
// address; give it a value of its own if the two statuses ever need different articles.
inline const QString kUrlUpdateStreamerHelp201 = kUrlUpdateStreamerHelp;
inline const QString kUrlUpdateStreamerHelp202 = kUrlUpdateStreamerHelp;

// ---- The window, its lines and its boxes ----
inline const QString kTextComputerSettings = QStringLiteral("Computer Settings");
inline const QString kTitleDetailRefresh = QStringLiteral("Computer setting");
inline const QString kTextActiveNow = QStringLiteral("Active now");
// %1 is a count already converted to the unit named in the text; the wording does not change with
// the count.
inline const QString kTextInactiveMinutes = QStringLiteral("Inactive for %1 minutes");
inline const QString kTextInactiveHours = QStringLiteral("Inactive for %1 hours");
inline const QString kTextInactiveDays = QStringLiteral("Inactive for %1 days");
inline const QString kTextActiveSessions = QStringLiteral("%1 active sessions");
inline const QString kTextOnline = QStringLiteral("Online");
inline const QString kTextOffline = QStringLiteral("Offline");
// The spaces at both ends are part of the text, so it can stand between two other pieces without
// further padding.
inline const QString kTextSince = QStringLiteral(" since ");
inline const QString kTextDefaultGroup = QStringLiteral("Default group");
inline const QString kTextNotePlaceholder = QStringLiteral("Click edit button to add a note");
inline const QString kTextWakeUp = QStringLiteral("Wake up");
inline const QString kTextDisconnect = QStringLiteral("Disconnect");
inline const QString kTextUpgrade = QStringLiteral("Upgrade");
inline const QString kTextUpgradeTooltip =
    QStringLiteral("Click to update to the latest version of Corvantis.");
// The marker sits before the closing parenthesis, so whatever is inserted stays inside the
// brackets.
inline const QString kTextQuicNotSupported =
    QStringLiteral("(The feature is not supported on your remote device. %1)");
inline const QString kTextLearnMore = QStringLiteral("Learn more");
// Has a path of its own, separate from kQuicArticlePath of the options window; changing one leaves
// the other as it is.
inline const QString kUrlQuicHelp = QStringLiteral("https://") +
                                    ServiceHostName(ServiceHost::kSupport) +
                                    QStringLiteral("/articles/quic-connections");
inline const QString kTextUnexpectedError = QStringLiteral("Unexpected error");

// Names of the window's picture-only buttons (their tool tips and what a
// screen reader says), and why one is disabled.
inline const QString kNameEditName = QStringLiteral("Edit computer name");
inline const QString kNameEditNote = QStringLiteral("Edit note");
inline const QString kNameShortcut = QStringLiteral("Add shortcut to desktop");
inline const QString kNameGroup = QStringLiteral("Change group");
// With kNameEditNote as %1 this begins "Edit note (not available", so the button's name stays
// readable while the reason follows it.
inline const QString kReasonNotPermitted =
    QStringLiteral("%1 (not available for this computer with your account's permissions)");
inline const QString kReasonLoading = QStringLiteral("%1 (waiting for the computer's details)");
inline const QString kReasonBusy = QStringLiteral("%1 (wait until the current request has finished)");
inline const QString kReasonNotOffered = QStringLiteral("%1 (not available in this version)");

// Session kinds 1 to 8: the running-session line ("since") and the
// last-session line. Kind 6 has no text.
inline const char* const kSessionSinceForms[8] = {
    "Remote session since %1 \n(%2)",      "File session since %1 \n(%2)",
    "Chat session since %1 \n(%2)",        "Command session since %1 \n(%2)",
    "Diagnosis session since %1 \n(%2)",   "",
    "System Tools session since %1 \n(%2)", "SSH session since %1 \n(%2)"};
// Entries are in order of kind, so the index is kind - 1: kind 7 reads index 6, the System Tools
// form. The empty string at index 5 keeps the place of kind 6; without it kinds 7 and 8 would move
// down one and the last entry would be a null pointer. Both arrays must keep the same order, and a
// kind outside 1 to 8 must not be used as an index.
inline const char* const kSessionLastForms[8] = {
    "Remote session %1 (%2)",    "File session %1 (%2)",      "Chat session %1 (%2)",
    "Command session %1 (%2)",   "Diagnosis session %1 (%2)", "",
    "System Tools session %1 (%2)", "SSH session %1 (%2)"};

// Confirmations and the titles of their requests.
inline const QString kTitleClearCredentials = QStringLiteral("Clear login credentials");
inline const QString kTextClearCredentials = QStringLiteral(
    "Are you sure you want to clear the saved login credentials for this computer?");
inline const QString kTitleDisconnect = QStringLiteral("Disconnect current session");
inline const QString kTextDisconnectConfirm = QStringLiteral(
    "Are you sure you want to disconnect the session(s)? (It may take a few minutes.)");
inline const QString kTitleRemoteWake = QStringLiteral("Remote Wake");
// %1 is what gets woken up; the marker is followed directly by the question mark, so the inserted
// text should bring no punctuation.
inline const QString kTextWakeConfirm = QStringLiteral("Are you sure you want to wake up %1?");
inline const QString kTitleDeleteComputer = QStringLiteral("Delete computer");
// The wording tells the user that the deletion is permanent and limited to this account.
inline const QString kTextDeleteConfirm =
    QStringLiteral("Are you sure you want to permanently delete %1 from this account?");
inline const QString kTitleRestartStreamer = QStringLiteral("Restart streamer");
inline const QString kTextRestartConfirm =
    QStringLiteral("Are you sure you want to restart streamer on %1?");
inline const QString kTitleNormalReboot = QStringLiteral("Normal reboot");
inline const QString kTextRebootConfirm = QStringLiteral("Are you sure you want to reboot %1?");
inline const QString kTitleSafeModeReboot = QStringLiteral("Safe-mode reboot");
inline const QString kTextSafeModeConfirm =
    QStringLiteral("Are you sure you want to reboot %1 into safe mode?");
// Same words as kNameEditName but a separate constant, so the title and the button's name can
// change independently.
inline const QString kTitleEditName = QStringLiteral("Edit computer name");
inline const QString kTitleAddNote = QStringLiteral("Add note");
inline const QString kTitleUpdateRequest = QStringLiteral("Update streamer");
// Differs from kTitleUpdateRequest only in the capital S. The two are unequal in a case-sensitive
// comparison, so they are not interchangeable where a title is compared.
inline const QString kTitleUpdateResult = QStringLiteral("Update Streamer");

// Streamer update statuses.
inline const QString kTextUpdateScheduled =
    QStringLiteral("Update scheduled. Will proceed once the computer is available to update.");
// The opening words carry the outcome: 101, 104, 201 and 202 say the update failed, while 102, 103
// and 105 say it is still scheduled.
inline const QString kTextUpdate101 = QStringLiteral(
    "Update failed. Update feature has been disabled, please check with your admin.");
inline const QString kTextUpdate102 = QStringLiteral(
    "Update scheduled. %1 is currently in a Corvantis session, we will try to update once the "
    "session is terminated.");
// The marker here is %2, unlike the present-tense text. Joined behind kTextLastFailurePrefix,
// whose marker is %1, two chained arg calls fill the prefix first and this text second.
inline const QString kTextUpdate102Past = QStringLiteral(
    "Update scheduled. %2 was in a Corvantis session, we will try to update once the session is "
    "terminated.");
// The apostrophe is U+2019, not the ASCII one, so a search for "it's" typed plainly does not
// match. fromUtf8 relies on the compiler storing the literal as UTF-8.
inline const QString kTextUpdate103 = QString::fromUtf8(
    "Update scheduled. The remote computer is on pre-login screen, we will try to update once "
    "it\u2019s logged in.");
inline const QString kTextUpdate103Past = QString::fromUtf8(
    "Update scheduled. The remote computer was on pre-login screen, we will try to update once "
    "it\u2019s logged in.");
inline const QString kTextUpdate104 = QString::fromUtf8(
    "Update failed. Update couldn\u2019t be run on Guest Account, sign in with another account "
    "to proceed with the update.");
inline const QString kTextUpdate105 =
    QStringLiteral("Update scheduled. We will try to update once the computer is back online.");
// Contains the words of kTextSupportArticle exactly, as does the text for 202. Code that looks for
// that phrase in them finds it only while the spellings agree.
inline const QString kTextUpdate201 = QStringLiteral(
    "Update failed. Error downloading update, refer to this support article for possible "
    "solutions.");
inline const QString kTextUpdate202 = QStringLiteral(
    "Update failed. Error installing update, refer to this support article for possible "
    "solutions.");
inline const QString kTextUpdateUnknown =
    QStringLiteral("Update failed. An unknown error has occurred while updating streamer.");
// Ends in a line break, so a reason appended to it starts on its own line.
inline const QString kTextLastFailurePrefix = QStringLiteral("Last failure reason (%1):\n");
inline const QString kTextSupportArticle = QStringLiteral("support article");

// Support article behind "Learn more" when device redirection is unavailable.
inline const QString kUrlDeviceRedirectionHelp = QStringLiteral("https://") +
                                                 ServiceHostName(ServiceHost::kSupport) +
                                                 QStringLiteral("/articles/device-redirection");
