# The warnings of the project's own code, which every target of src/, bindings/, tests/cpp and
# bench/ links PRIVATE (korvel_check_listed fails the configuration for one that does not).
# Headers of pybind11, Python, FAISS, GoogleTest and SQLite come from imported targets or from
# /usr/include, which the compiler reads as system headers: their warnings are not shown.
add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast -Wcast-qual
  -Wconversion -Wsign-conversion -Wmissing-declarations
  # GCC 12 claims overlapping copies inside libstdc++ wherever a literal is assigned to or
  # prepended to a std::string at -O2 and above, with sizes beyond any address space.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  $<$<BOOL:${KORVEL_WERROR}>:-Werror>)

# korvel_add_module(korvel_core.store.sqlite SOURCES sqlite.cpp LIBS korvel_store)
# builds one extension module, installed (and, with KORVEL_INPLACE, placed) at its package path
# together with its type stub from python/. The wheel takes nothing else from python/: the
# package's Python files are the host's (see standins/pyproject.toml).
function(korvel_add_module dotted)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" package_dir)
  string(REPLACE "." "_" target "${dotted}")
  pybind11_add_module(${target} ${M_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_link_libraries(${target} PRIVATE korvel_bindings_common korvel_warnings ${M_LIBS})
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
  install(FILES "${PROJECT_SOURCE_DIR}/python/${package_dir}/${leaf}.pyi" DESTINATION "${package_dir}")
  if(KORVEL_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/python/${package_dir}")
  endif()
endfunction()

# korvel_add_gtests(store LIBS korvel_store TESTS connection_test.cpp fts_query_test.cpp)
# builds one GoogleTest executable per file, named after the area and the file (store_connection_test).
function(korvel_add_gtests area)
  cmake_parse_arguments(T "" "" "LIBS;TESTS" ${ARGN})
  foreach(source IN LISTS T_TESTS)
    cmake_path(GET source STEM stem)
    add_executable(${area}_${stem} ${source})
    target_link_libraries(${area}_${stem} PRIVATE ${T_LIBS} GTest::gtest_main korvel_warnings)
    gtest_discover_tests(${area}_${stem} DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()

# korvel_check_listed(src bindings tests/cpp)
# Sources and folders are listed by hand, so forgetting a line would drop a module, a source or
# a test without a word. This fails the configuration instead: when a folder under one of the
# given roots has a CMakeLists.txt that no add_subdirectory names, when a .cpp file of an
# added folder belongs to no target of that folder, or when a target compiles without
# korvel_warnings. A folder names the files that an option leaves out on purpose in its
# directory property KORVEL_NOT_BUILT.
function(korvel_check_listed)
  set(added "")
  set(pending "${PROJECT_SOURCE_DIR}")
  while(pending)
    list(POP_FRONT pending dir)
    list(APPEND added "${dir}")
    get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})

    set(listed "")
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$" AND NOT "korvel_warnings" IN_LIST links)
        message(FATAL_ERROR "${target} is built without the project's warnings: link it PRIVATE to korvel_warnings")
      endif()
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE source)
        list(APPEND listed "${source}")
      endforeach()
    endforeach()
    get_property(not_built DIRECTORY "${dir}" PROPERTY KORVEL_NOT_BUILT)
    foreach(source IN LISTS not_built)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE source)
      list(APPEND listed "${source}")
    endforeach()
    file(GLOB files CONFIGURE_DEPENDS "${dir}/*.cpp")
    foreach(file IN LISTS files)
      if(NOT file IN_LIST listed)
        cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
        message(FATAL_ERROR "${file} belongs to no target: list it in the CMakeLists.txt beside it")
      endif()
    endforeach()
  endwhile()

  foreach(root IN LISTS ARGN)
    file(GLOB folders CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt")
    foreach(folder IN LISTS folders)
      cmake_path(GET folder PARENT_PATH folder)
      if(NOT folder IN_LIST added)
        cmake_path(RELATIVE_PATH folder BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
        message(FATAL_ERROR "${folder} is not built: add it with add_subdirectory")
      endif()
    endforeach()
  endforeach()
endfunction()
