# The invitation dialog's template reply reader and its create/update id
# reader, with the list built from the result.
teamline_add_fuzz_target(invitation_reply_fuzz
  SOURCES targets/invitation_reply_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/dialogs/InvitationTemplates.cpp
  LIBS Qt5::Core
  QT_JSON)
