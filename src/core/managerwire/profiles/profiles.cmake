# The reviewed Native34 provider profiles, embedded into zorv_managerwire.
# Included from the package's CMakeLists.txt after zorv_package().
include(${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake)
file(GLOB _zorv_reviewed_profiles CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.json)
list(SORT _zorv_reviewed_profiles)
zorv_embed_texts(
  TARGET zorv_managerwire
  HEADER core/managerwire/reviewed_profile_texts.hpp
  NAMESPACE zorv::managerwire::embedded
  ARRAY kReviewedProfileTexts
  FILES ${_zorv_reviewed_profiles})
