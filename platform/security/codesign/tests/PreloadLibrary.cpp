// A library the tests preload into a signed program: code that is not part of the product.
extern "C" int ov_codesign_preloaded_marker()
{
    return 1;
}
