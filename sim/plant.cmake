# The plant model of the simulator, also linked by its tests and benchmark.
add_library(ostrel_plant STATIC ${CMAKE_CURRENT_LIST_DIR}/plant.cpp)
target_include_directories(ostrel_plant PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ostrel_plant PRIVATE ostrel_internal ostrel_warnings)
