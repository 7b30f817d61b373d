add_library(veldrin_kafka_message STATIC ${CMAKE_CURRENT_LIST_DIR}/message.cpp)
target_link_libraries(veldrin_kafka_message PUBLIC veldrin_json veldrin_time)
