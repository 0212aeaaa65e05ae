# Everything installs into project-local libraries; nothing needs root.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
CLANG_LIB := $(CURDIR)/.lib-clang
SAN_LIB := $(CURDIR)/.lib-san
RCPP_INCLUDE_CMD = $(RSCRIPT) -e 'cat(system.file("include", package = "Rcpp"))'
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so)
SAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 LD_PRELOAD=$(ASAN_RUNTIME)
PKG_VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := marlinstat_$(PKG_VERSION).tar.gz
SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*.h src/Makevars*)

export R_LIBS := $(LIB)
export _R_CHECK_CRAN_INCOMING_REMOTE_ := false
export _R_CHECK_FORCE_SUGGESTS_ := false
export _R_CHECK_SYSTEM_CLOCK_ := 0
# --as-cran wants qpdf to compact PDFs in inst/doc; there are none (the
# vignette is HTML), so where qpdf is missing a no-op stands in for it
export R_QPDF := $(if $(shell command -v qpdf),qpdf,true)

# The package with its vignette, into the same library.
vignette: setup
	rm -f src/*.o src/*.so $(TARBALL)
	$(R) CMD build --no-manual .
	$(R) CMD INSTALL --library=$(LIB) $(TARBALL) > $(LIB)/vignette-install.log 2>&1 \
	  || { cat $(LIB)/vignette-install.log; exit 1; }

.PHONY: demo test check vignette test-clang sanitize memcheck bench setup suggests docs clean

setup: $(LIB)/.setup-done
$(LIB)/.setup-done: tools/setup.R
	mkdir -p $(LIB)
	$(RSCRIPT) tools/setup.R
	touch $@

# The suggested packages, for the tests and R CMD check.
suggests: $(LIB)/.suggests-done
$(LIB)/.suggests-done: $(LIB)/.setup-done
	$(RSCRIPT) tools/setup.R suggests
	touch $@

# A development install with every warning on; a warning fails the build.
$(LIB)/marlinstat/DESCRIPTION: $(LIB)/.setup-done $(SOURCES) tools/strict.mk
	rm -f src/*.o src/*.so
	RCPP_INCLUDE="$$($(RCPP_INCLUDE_CMD))" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/strict.mk \
	  $(R) CMD INSTALL --no-test-load --library=$(LIB) . > $(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }
	rm -f src/*.o src/*.so
	@if grep -n -i 'warning:' $(LIB)/install.log; then echo 'compiler warnings above'; exit 1; fi

install: $(LIB)/marlinstat/DESCRIPTION

# The demo, with the vignettes built against that install and put into it
# (vignette(package = "marlinstat") lists them).
demo: install
	$(RSCRIPT) tools/vignettes.R
	$(RSCRIPT) tools/demo.R

# The suite runs once: the check after it leaves its tests out, and the
# vignettes R CMD build has just rebuilt from the same sources.
test: install suggests
	$(RSCRIPT) tools/run-tests.R
	$(RSCRIPT) tools/fuzz.R 1000
	$(MAKE) check CHECK_FLAGS="--no-tests --no-build-vignettes"

CHECK_FLAGS ?=
check: setup suggests
	rm -rf marlinstat.Rcheck $(TARBALL)
	$(R) CMD build --no-manual .
	$(R) CMD check --as-cran --no-manual $(CHECK_FLAGS) $(TARBALL) 2>&1 | tee check.log
	@grep -q 'Status: OK\|Status: [0-9]* NOTE' check.log || { echo 'R CMD check failed'; exit 1; }

# The same tests with the package (and the test-time oracle) built by clang++.
test-clang: setup suggests
	mkdir -p $(CLANG_LIB)
	rm -f src/*.o src/*.so
	RCPP_INCLUDE="$$($(RCPP_INCLUDE_CMD))" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/clang.mk \
	  $(R) CMD INSTALL --library=$(CLANG_LIB) . > $(CLANG_LIB)/install.log 2>&1 \
	  || { cat $(CLANG_LIB)/install.log; exit 1; }
	rm -f src/*.o src/*.so
	@grep -q 'clang++' $(CLANG_LIB)/install.log || { echo 'not built with clang++'; exit 1; }
	@if grep -n -i 'warning:' $(CLANG_LIB)/install.log; then echo 'compiler warnings above'; exit 1; fi
	RCPP_INCLUDE="$$($(RCPP_INCLUDE_CMD))" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/clang.mk \
	  R_LIBS=$(CLANG_LIB):$(LIB) $(RSCRIPT) tools/run-tests.R

# The tests and the full fuzz run with the package built under ASan and UBSan.
sanitize: setup suggests
	mkdir -p $(SAN_LIB)
	rm -f src/*.o src/*.so
	RCPP_INCLUDE="$$($(RCPP_INCLUDE_CMD))" R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk \
	  $(R) CMD INSTALL --no-test-load --library=$(SAN_LIB) . > $(SAN_LIB)/install.log 2>&1 \
	  || { cat $(SAN_LIB)/install.log; exit 1; }
	rm -f src/*.o src/*.so
	@grep -q 'fsanitize=address' $(SAN_LIB)/install.log || { echo 'not built with sanitizers'; exit 1; }
	RCPP_INCLUDE="$$($(RCPP_INCLUDE_CMD))" R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk \
	  R_LIBS=$(SAN_LIB):$(LIB) $(SAN_ENV) $(RSCRIPT) tools/run-tests.R 2>&1 | tee $(SAN_LIB)/tests.log
	R_LIBS=$(SAN_LIB):$(LIB) $(SAN_ENV) $(RSCRIPT) tools/fuzz.R 10000 2>&1 | tee $(SAN_LIB)/fuzz.log
	@! grep -n -E 'runtime error|AddressSanitizer|LeakSanitizer' $(SAN_LIB)/tests.log $(SAN_LIB)/fuzz.log
	@grep -q ' 0 failed' $(SAN_LIB)/tests.log && grep -q ' 0 failed' $(SAN_LIB)/fuzz.log
	@echo 'sanitizers: 0 reports'

# valgrind over the error, warning and interrupt paths, and the memory growth
# of repeated calls.
memcheck: install
	R_LIBS=$(LIB) $(R) -d "valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1" \
	  --vanilla --no-echo -f tools/memcheck.R > $(LIB)/memcheck.log 2>&1 || { tail -50 $(LIB)/memcheck.log; exit 1; }
	@grep -E 'definitely lost|ERROR SUMMARY|memcheck:' $(LIB)/memcheck.log
	@grep -q 'definitely lost: 0 bytes' $(LIB)/memcheck.log || grep -q 'All heap blocks were freed' $(LIB)/memcheck.log
	@grep -q 'ERROR SUMMARY: 0 errors' $(LIB)/memcheck.log
	$(RSCRIPT) tools/memory-growth.R

# The benchmarks (installs the bench package if missing).
bench: install
	$(RSCRIPT) tools/setup.R bench
	$(RSCRIPT) bench/kernel.R
	$(RSCRIPT) bench/distribution.R
	$(RSCRIPT) bench/fit.R
	$(RSCRIPT) bench/dispersion.R
	$(RSCRIPT) bench/large.R
	$(RSCRIPT) bench/forecast.R

docs: setup
	$(RSCRIPT) tools/setup.R roxygen2
	$(RSCRIPT) tools/docs.R

clean:
	rm -rf $(LIB) $(CLANG_LIB) $(SAN_LIB) marlinstat.Rcheck $(TARBALL) check.log src/*.o src/*.so
