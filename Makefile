# Fresh machine: `make demo` or `make test`; both install what is missing first.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test fuzz valgrind check clean

deps:
	$(RSCRIPT) tools/install-deps.R

# the compiled units build in parallel
JOBS ?= 4
install: deps
	MAKEFLAGS="-j$(JOBS)" $(R) CMD INSTALL --preclean --no-multiarch .

# The demo writes its picture where LOMVARA_DEMO_PNG says (by itself, to the
# session's temporary directory).
demo: install
	LOMVARA_DEMO_PNG="$(CURDIR)/lomvara-demo.png" $(RSCRIPT) demo/lomvara.R

test: install
	$(RSCRIPT) tools/run-tests.R

# Malformed arguments for every native routine and exported function, each
# case in a child R process; every child may map at most FUZZ_MEM_KB KB of
# address space, so that a case asking for too much memory fails in the child.
FUZZ_MEM_KB ?= 8000000
fuzz: install
	LOMVARA_FUZZ_MEM_KB=$(FUZZ_MEM_KB) $(RSCRIPT) tools/fuzz.R

# Memory errors: a representative set of calls under valgrind (slow, minutes).
valgrind: install
	$(R) -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite" --vanilla -f tools/valgrind-subset.R --args tests fuzz

check: deps
	rm -f lomvara_*.tar.gz
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual lomvara_*.tar.gz

clean:
	rm -rf src/*.o src/*.so lomvara_*.tar.gz lomvara.Rcheck
