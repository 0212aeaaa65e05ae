# Development builds (R_MAKEVARS_USER): all warnings for our own code, with
# R's and Rcpp's headers taken as system headers. The package's Makevars stay
# portable. RCPP_INCLUDE comes from the Makefile.
CXX17FLAGS = -g -O2 -Wall -Wextra -pedantic -isystem $(R_INCLUDE_DIR) -isystem $(RCPP_INCLUDE)
