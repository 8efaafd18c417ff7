#pragma once
// The program's version and source revision, one definition for every text
// that shows them (banner, command line, user agent, service requests). The
// build sets both: the version from the project's version, the revision
// from the source tree.
inline constexpr char kTeamlineVersion[] = TEAMLINE_VERSION;
inline constexpr char kTeamlineRevision[] = TEAMLINE_REVISION;
