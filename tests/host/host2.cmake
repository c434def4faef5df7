# Tests of the system proxy, underlay, autostart entry, notifications and clipboard.
tolvo_test(host2_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proxy_t2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/underlay_t2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autostart_t2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notify_t2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_t2.cpp
  DEPS tolvo_host)
