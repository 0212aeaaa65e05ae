# As strict.mk, built with clang++.
CXX17 = clang++
SHLIB_CXX17LD = clang++
CXX17FLAGS = -g -O2 -Wall -Wextra -pedantic -isystem $(R_INCLUDE_DIR) -isystem $(RCPP_INCLUDE)
