# Read by ctest after the discovered tests: the lock of each desktop test
# whose process brings its own Xvfb (the app matrix, the live captures).
# Unset or 1, VARNHOLD_DESKTOP_LANES keeps them to the one desktop lock, one
# at a time with the others. From 2, where cores are to spare, they run in
# that many lanes side by side, each lane one test at a time, beside the other
# desktop tests; the cases of one app keep to one lane, so that no app meets
# another instance of itself.
set(lanes "$ENV{VARNHOLD_DESKTOP_LANES}")
if(NOT lanes MATCHES "^[0-9]+$")
  set(lanes 1)
endif()
set(groups)
foreach(test IN LISTS app_matrix_tests_TESTS capture_display_tests_TESTS)
  if(lanes LESS 2)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK desktop)
    continue()
  endif()
  # "Apps/AppMatrix.NothingHarmful/krita_selected" is of group
  # "Apps/AppMatrix/krita"; a test without a parameter is a group alone.
  if(test MATCHES "^([^/]+)/([^./]+)\\.[^/]+/([^_]+)")
    set(group "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}/${CMAKE_MATCH_3}")
  else()
    set(group "${test}")
  endif()
  list(FIND groups "${group}" at)
  if(at EQUAL -1)
    list(LENGTH groups at)
    list(APPEND groups "${group}")
  endif()
  math(EXPR lane "${at} % ${lanes}")
  set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "desktop-lane-${lane}")
endforeach()
