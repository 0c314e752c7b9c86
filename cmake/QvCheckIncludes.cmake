# Include check of the layers, run by CTest:
#   cmake -DSOURCE_DIR=<src> -DBINARY_DIR=<build> -P QvCheckIncludes.cmake
# Reads the layer manifest (qv_layers.txt, "name|folder|deps|files" in folder order) and the include
# roots of the libraries (include/<name>/...), and fails when
#  - a library's file includes a project header of a library the library does not link itself
#    (a header reached only through another library's links counts as not linked),
#  - a file includes a project header that no library exports,
#  - a library links a library of a folder that comes after its own (an arrow running back up),
#  - a folder that keeps to the standard library includes an operating-system header.
cmake_minimum_required(VERSION 3.25)
set(errors "")
file(STRINGS ${BINARY_DIR}/qv_layers.txt lines)

# Which library exports each header.
set(order "")
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" parts "${line}")
  list(GET parts 0 name)
  list(APPEND order ${name})
  file(GLOB_RECURSE headers RELATIVE ${BINARY_DIR}/include/${name} ${BINARY_DIR}/include/${name}/*.h)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" key)
    set(owner_${key} ${name})
  endforeach()
endforeach()

# Folders whose code uses the C++ standard library only; host files and devices go through the
# platform layer.
set(portable_folders foundation config resources transport firmware media device engine emulator)
# Files of those folders allowed an operating-system header: none (host files go through
# platform/QvHostFile.h).
set(os_header_exceptions "")
set(os_header_regex "^(unistd|fcntl|dirent|poll|pthread|termios|signal|dlfcn|pwd|grp|libgen)\\.h$|^(sys|linux|netinet|arpa|scsi)/")

foreach(line IN LISTS lines)
  string(REPLACE "|" ";" parts "${line}")
  list(LENGTH parts n)
  list(GET parts 0 name)
  list(GET parts 1 folder)
  set(deps "")
  set(files "")
  if(n GREATER 2)
    list(GET parts 2 deps)
    string(REPLACE "," ";" deps "${deps}")
  endif()
  if(n GREATER 3)
    list(GET parts 3 files)
    string(REPLACE "," ";" files "${files}")
  endif()
  list(FIND order ${name} self_index)
  foreach(dep IN LISTS deps)
    list(FIND order ${dep} dep_index)
    if(dep_index GREATER_EQUAL self_index)
      string(APPEND errors "${name} (${folder}) links ${dep}, which comes after it in the folder order\n")
    endif()
  endforeach()
  if(folder STREQUAL "")
    continue()
  endif()
  set(portable FALSE)
  foreach(p IN LISTS portable_folders)
    if(folder STREQUAL p OR folder MATCHES "^${p}/")
      set(portable TRUE)
    endif()
  endforeach()
  foreach(shown IN LISTS files)
    file(STRINGS ${SOURCE_DIR}/${shown} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(inc IN LISTS includes)
      if(inc MATCHES "#[ \t]*include[ \t]*\"([^\"]+/[^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        string(MAKE_C_IDENTIFIER "${header}" key)
        if(NOT DEFINED owner_${key})
          string(APPEND errors "${shown}: includes \"${header}\", which no library exports\n")
        elseif(NOT owner_${key} STREQUAL name)
          list(FIND deps ${owner_${key}} found)
          if(found EQUAL -1)
            string(APPEND errors "${shown}: includes \"${header}\" of ${owner_${key}}, which ${name} does not link\n")
          endif()
        endif()
      elseif(portable AND NOT shown IN_LIST os_header_exceptions AND inc MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(system_header ${CMAKE_MATCH_1})
        if(system_header MATCHES "${os_header_regex}")
          string(APPEND errors "${shown}: includes the operating-system header <${system_header}>; ${folder} uses the standard library and the platform layer only\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Layer check failed:\n${errors}")
endif()
list(LENGTH order count)
message(STATUS "Layer check: ${count} libraries, every include linked, no link running back up")
