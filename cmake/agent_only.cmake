# The agent's build without the server: only the libraries the agent links are looked for,
# so a cross build needs just their packages for the target architecture. The tests that
# run the agent stay in the full build; here only the agent, its package files and, when
# tests are on, its own unit tests.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(eclipse-paho-mqtt-c 1.3 REQUIRED)
if(TALLOWMARCH_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

include(cmake/tallow.cmake)
foreach(dir platform/base platform/log platform/json platform/mqtturl server/models agent)
  add_subdirectory(${dir})
endforeach()
add_subdirectory(packaging)
