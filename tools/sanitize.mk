# AddressSanitizer and UndefinedBehaviorSanitizer build (R_MAKEVARS_USER),
# with UBSan errors fatal, for the package (C++17) and for test-time code
# compiled with R's default standard. R itself is not instrumented: the
# Makefile preloads the ASan runtime.
SANITIZE = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CXX17FLAGS = $(SANITIZE) -isystem $(R_INCLUDE_DIR) -isystem $(RCPP_INCLUDE)
CXX14FLAGS = $(SANITIZE)
CXX11FLAGS = $(SANITIZE)
CXXFLAGS = $(SANITIZE)
SHLIB_CXX17LDFLAGS = -shared -fsanitize=address,undefined
SHLIB_CXX14LDFLAGS = -shared -fsanitize=address,undefined
SHLIB_CXX11LDFLAGS = -shared -fsanitize=address,undefined
SHLIB_CXXLDFLAGS = -shared -fsanitize=address,undefined
