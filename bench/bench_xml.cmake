# The text parse is compared with pugixml's DOM parse in the same run.
find_library(PUGIXML_LIBRARY NAMES pugixml REQUIRED)
find_path(PUGIXML_INCLUDE_DIR pugixml.hpp REQUIRED)
target_link_libraries(${name} PRIVATE ${PUGIXML_LIBRARY})
target_include_directories(${name} SYSTEM PRIVATE ${PUGIXML_INCLUDE_DIR})
