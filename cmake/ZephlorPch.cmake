# Shared precompiled headers. The standard library, nlohmann/json and (for tests)
# GoogleTest dominate compile time, so every C++ target reuses one of two precompiled
# headers instead of parsing them again in each file.
option(ZEPHLOR_PCH "Use shared precompiled headers" ON)

set(ZEPHLOR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <variant>
  <vector> <nlohmann/json.hpp>)

function(zephlor_setup_pch)
  if(NOT ZEPHLOR_PCH)
    return()
  endif()
  add_library(zephlor_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(zephlor_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(zephlor_pch PRIVATE ${ZEPHLOR_PCH_HEADERS})

  add_library(zephlor_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(zephlor_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(zephlor_test_pch PRIVATE ${ZEPHLOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

  zephlor_collect_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(t IN LISTS targets)
    # The GTK layer compiles with the toolkit's own flags, which a shared header cannot match.
    if(t MATCHES "^(zephlor_pch|zephlor_test_pch|zephlor_webview)$")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(links AND "GTest::gtest" IN_LIST links)
      target_precompile_headers(${t} REUSE_FROM zephlor_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM zephlor_pch)
    endif()
  endforeach()
endfunction()

function(zephlor_collect_targets out dir)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zephlor_collect_targets(sub_targets ${sub})
    list(APPEND here ${sub_targets})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()
