# Common compile settings and the two helpers every folder uses.
add_library(qv_settings INTERFACE)
target_compile_options(qv_settings INTERFACE -Wall -Wextra -Wformat=2)
if(QV_WERROR)
  target_compile_options(qv_settings INTERFACE -Werror)
endif()
if(QV_SANITIZE)
  target_compile_options(qv_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qv_settings INTERFACE -fsanitize=address,undefined)
endif()
if(QV_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz targets link the fuzzer itself.
  target_compile_options(qv_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()
find_package(Threads REQUIRED)
target_link_libraries(qv_settings INTERFACE Threads::Threads)

# qv_library(<name> [SOURCES ...] [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
# One library per source folder. Headers are included as "<folder>/<file>.h" relative to src/,
# but a library exports only the headers of its own folder: each one gets an include root of its
# own under the build tree (include/<name>/<folder>/, links to the folder's headers), so a file
# that includes a header of a library its own library does not link fails to compile. A folder
# without sources is a header-only (interface) library; HEADERS limits what it exports to the
# headers named. DEPS are the libraries whose headers the
# folder includes; tests/build checks that list against the includes and the folder order.
function(qv_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  if(Q_HEADERS)
    list(TRANSFORM Q_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE headers)
  else()
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS headers)
    get_filename_component(file ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${folder}/${file} SYMBOLIC)
  endforeach()
  if(Q_SOURCES)
    add_library(${name} STATIC ${Q_SOURCES})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC qv_settings ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE qv_settings ${Q_DEPS})
  endif()
  set(deps)
  foreach(dep IN LISTS Q_DEPS Q_PRIVATE_DEPS)
    if(dep MATCHES "^qv_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  list(JOIN deps "," deps)
  # The files the include check reads: the folder's headers and the library's own sources.
  set(files)
  foreach(file IN LISTS headers Q_SOURCES)
    if(file MATCHES "\\.(h|cpp)$")
      get_filename_component(file ${file} ABSOLUTE)
      file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR} ${file})
      list(APPEND files ${file})
    endif()
  endforeach()
  list(FILTER files INCLUDE REGEX "^src/")
  list(JOIN files "," files)
  set_property(GLOBAL APPEND PROPERTY QV_LAYER_LIBRARIES "${name}|${folder}|${deps}|${files}")
endfunction()

# qv_test(<name> LABEL unit|scenario|e2e|ui|lab SOURCES ... DEPS ...)
# A GoogleTest executable registered with CTest; the label selects the suite
# (the sanitizer build runs the "unit" label).
function(qv_test name)
  cmake_parse_arguments(Q "" "LABEL;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT Q_LABEL)
    set(Q_LABEL unit)
  endif()
  # A test whose sources are still being written is left out with a message instead of
  # breaking the configuration of the whole tree.
  set(present)
  foreach(src IN LISTS Q_SOURCES)
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${path})
      list(APPEND present ${src})
    else()
      message(WARNING "qv_test(${name}): ${src} is missing; the test is left out")
      return()
    endif()
  endforeach()
  # Tests of a part that this build leaves out (for example the window in the sanitizer build)
  # are left out with it.
  foreach(dep IN LISTS Q_DEPS)
    if(dep MATCHES "^qv_" AND NOT TARGET ${dep})
      message(STATUS "qv_test(${name}): ${dep} is not part of this build; the test is left out")
      return()
    endif()
  endforeach()
  add_executable(${name} ${present})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE qv_settings ${Q_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Where the sources and the build (sample kit, tools) are, for tests that need files.
  target_compile_definitions(${name} PRIVATE QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QV_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # RESOURCE_LOCK: tests that share something of the machine (loop devices, mounts) run one
  # at a time.
  set(lock_props)
  if(Q_RESOURCE_LOCK)
    set(lock_props RESOURCE_LOCK ${Q_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${Q_LABEL} ${lock_props}
               ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
