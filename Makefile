# Fresh machine: `make demo` or `make test`; both install what is missing first.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test check clean

deps:
	$(RSCRIPT) tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) demo/lomvara.R

test: install
	$(RSCRIPT) tools/run-tests.R

check: deps
	rm -f lomvara_*.tar.gz
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual lomvara_*.tar.gz

clean:
	rm -rf src/*.o src/*.so lomvara_*.tar.gz lomvara.Rcheck
