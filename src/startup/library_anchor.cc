// The shared libraries are assembled from the module archives (linked whole); this
// translation unit only gives the link step a source of its own.
namespace quillbeam::startup {
[[maybe_unused]] static const char kLibraryName[] = "quillbeam";
}
