# Credential unpacker, credential files and the repository registry (host runtime).
sechttp_add_test(cred_unpack_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cred_unpack_test.cpp
  LIBS qhostrt
  LABELS unit hostrt)
sechttp_add_test(cred_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cred_file_test.cpp
  LIBS qhostrt
  LABELS unit hostrt)
sechttp_add_test(cred_repos_registry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cred_repos_registry_test.cpp
  LIBS qhostrt
  LABELS unit hostrt)
