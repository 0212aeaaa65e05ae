# Everything installs into project-local libraries; nothing needs root.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
CLANG_LIB := $(CURDIR)/.lib-clang
PKG_VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := marlinstat_$(PKG_VERSION).tar.gz
SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*.h src/Makevars*)

export R_LIBS := $(LIB)
export _R_CHECK_CRAN_INCOMING_REMOTE_ := false
export _R_CHECK_FORCE_SUGGESTS_ := false
export _R_CHECK_SYSTEM_CLOCK_ := 0

.PHONY: demo test check test-clang bench setup docs clean

setup: $(LIB)/.setup-done
$(LIB)/.setup-done: tools/setup.R
	mkdir -p $(LIB)
	$(RSCRIPT) tools/setup.R
	touch $@

# A development install with every warning on; a warning fails the build.
$(LIB)/marlinstat/DESCRIPTION: $(LIB)/.setup-done $(SOURCES) tools/strict.mk
	rm -f src/*.o src/*.so
	RCPP_INCLUDE="$$($(RSCRIPT) -e 'cat(system.file("include", package = "Rcpp"))')" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/strict.mk \
	  $(R) CMD INSTALL --no-test-load --library=$(LIB) . > $(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }
	rm -f src/*.o src/*.so
	@if grep -n -i 'warning:' $(LIB)/install.log; then echo 'compiler warnings above'; exit 1; fi

install: $(LIB)/marlinstat/DESCRIPTION

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R
	$(MAKE) check

check: setup
	rm -rf marlinstat.Rcheck $(TARBALL)
	$(R) CMD build --no-manual .
	$(R) CMD check --as-cran --no-manual $(TARBALL) 2>&1 | tee check.log
	@grep -q 'Status: OK\|Status: [0-9]* NOTE' check.log || { echo 'R CMD check failed'; exit 1; }

# The same tests with the package (and the test-time oracle) built by clang++.
test-clang: setup
	mkdir -p $(CLANG_LIB)
	rm -f src/*.o src/*.so
	RCPP_INCLUDE="$$($(RSCRIPT) -e 'cat(system.file("include", package = "Rcpp"))')" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/clang.mk \
	  $(R) CMD INSTALL --library=$(CLANG_LIB) . > $(CLANG_LIB)/install.log 2>&1 \
	  || { cat $(CLANG_LIB)/install.log; exit 1; }
	rm -f src/*.o src/*.so
	@grep -q 'clang++' $(CLANG_LIB)/install.log || { echo 'not built with clang++'; exit 1; }
	@if grep -n -i 'warning:' $(CLANG_LIB)/install.log; then echo 'compiler warnings above'; exit 1; fi
	RCPP_INCLUDE="$$($(RSCRIPT) -e 'cat(system.file("include", package = "Rcpp"))')" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/clang.mk \
	  R_LIBS=$(CLANG_LIB):$(LIB) $(RSCRIPT) tools/run-tests.R

docs: setup
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(LIB) $(CLANG_LIB) marlinstat.Rcheck $(TARBALL) check.log src/*.o src/*.so
