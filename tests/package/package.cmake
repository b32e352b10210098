# The package tests read the tree's INF; the image tests read the package that YOX_PACKAGE_DIR
# names (make package sets it) and are skipped without it.
target_compile_definitions(test_package PRIVATE YOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
