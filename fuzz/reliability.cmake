# Fuzz targets for the texts a repository server or a credential file hands us: URLs (the host
# runtime's parser and the front end's UrlGetHost), credential files, and whole response header
# blocks (Set-Cookie extraction, Cookie header building, redirect lists). Seeds live in
# fuzz/corpus/<target>/; fuzz/run.sh runs one target, fuzz/nightly.sh runs them all for longer.
function(sechttp_reliability_fuzzer name)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

sechttp_reliability_fuzzer(fuzz_url_parse qhostrt sechttp_qos)
sechttp_reliability_fuzzer(fuzz_cred_unpack qhostrt sechttp_qos)
if(TARGET sechttp_front)
  sechttp_reliability_fuzzer(fuzz_url_get_host sechttp_front qhostrt)
endif()
sechttp_reliability_fuzzer(fuzz_response_headers sechttp_cookies qhostrt)
